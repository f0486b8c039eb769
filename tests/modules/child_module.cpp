// A module with no DllMain that links against the fixture module: loading it must not run
// the dependency's DllMain, and its exports are its own symbols only.
extern "C" int FixtureAttached();

extern "C" __attribute__((visibility("default"))) int ChildProc() {
  return 42 + FixtureAttached();
}
