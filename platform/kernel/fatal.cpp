// Fatal host errors: one message naming the faulty call, a stack trace, and an abort.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/plat.h"

// Present when a sanitizer runtime is linked in; its trace is symbolised, glibc's is not.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace plat {

namespace {

void PrintStackTrace() {
  if (&__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
    return;
  }
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

void Fatal(std::string_view where, std::string_view call, const void* object, std::string_view what) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", object);
  const std::string message = "platform: fatal: " + std::string(where) + ": " + std::string(call) + "(" +
                              address + "): " + std::string(what) + "\n";
  // One write, so that the line stays whole when other threads print at the same moment.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  PrintStackTrace();
  std::abort();
}

void Fatal(const CallSite& where, std::string_view call, const void* object, std::string_view what) {
  const std::string place = where.file ? std::string(where.file) + ":" + std::to_string(where.line) + " in " +
                                             (where.function ? where.function : "?")
                                       : "called from " + DescribeCode(where.return_address);
  Fatal(std::string_view(place), call, object, what);
}

std::string DescribeCode(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
  }
  const char* symbol = info.dli_sname ? info.dli_sname : "";
  const void* base = info.dli_sname ? info.dli_saddr : info.dli_fbase;
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx",
                static_cast<size_t>(static_cast<const char*>(address) - static_cast<const char*>(base)));
  return std::string(info.dli_fname) + "(" + symbol + offset + ")";
}

}  // namespace plat
