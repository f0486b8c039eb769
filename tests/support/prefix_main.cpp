// The program that owns the test programs' precompiled header; it runs no tests and is never run.
