// The tool reads no environment variables, and the libraries it is built on must not either:
// whatever a caller's environment holds (oneDNN's verbose log and JIT dumps, the OpenMP
// runtime's binding and thread limits, libvips' profile, GLib's debug switches, a locale,
// TMPDIR, HOME), every run gives the same report line, the same pixels and nothing on standard
// error. The libraries read their variables when they start (libgomp, GLib and libvips as they
// are loaded or initialised, oneDNN at its first primitive), so the environment is emptied
// before any of them starts: from the program's pre-initialisation array, which the dynamic
// loader runs before the initialisers of every shared library.
//
// glibc's malloc reads its own variables before anything of the program runs; the one that
// changes what memory holds (MALLOC_PERTURB_) is turned off again here.
//
// A build with TOVALEN_LIBRARY_ENVIRONMENT keeps the environment, so that a developer can
// still switch on the libraries' own debugging aids (DNNL_VERBOSE=1, VIPS_LEAK=1, ...). A
// sanitizer build keeps the sanitizers' options and PATH (its symbolizer).

#include <malloc.h>
#include <string.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define TOVALEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define TOVALEN_SANITIZED 1
#endif
#endif

#if defined(TOVALEN_SANITIZED)
bool kept(const char* entry) {
  static const char* const kKept[] = {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "PATH="};
  for (const char* prefix : kKept) {
    if (strncmp(entry, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}
#endif

// The C library takes the process's environment from this array after this runs; emptying it
// (or keeping only what a sanitizer build needs, in place) is all it takes.
void settleEnvironment(int, char**, char** envp) {
#if !defined(TOVALEN_LIBRARY_ENVIRONMENT)
  char** out = envp;
#if defined(TOVALEN_SANITIZED)
  for (char** e = envp; e && *e; ++e) {
    if (kept(*e)) *out++ = *e;
  }
#endif
  if (out) *out = nullptr;
  mallopt(M_PERTURB, 0);
#endif
}

}  // namespace

// Run by the dynamic loader before any shared library's initialiser.
__attribute__((section(".preinit_array"),
               used)) void (*const tovalenSettleEnvironment)(int, char**,
                                                             char**) = settleEnvironment;
