// Test-only: loaded ahead of the interpreter's library (LD_PRELOAD), it answers Py_GetVersion
// with QUORVANE_FAKE_PYTHON_VERSION while that variable is set, so the real module entry can
// be imported under version strings this interpreter does not have. Never imported itself.
#include <dlfcn.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* Py_GetVersion() {
    if (const char* fake = std::getenv("QUORVANE_FAKE_PYTHON_VERSION")) return fake;
    using Real = const char* (*)();
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "Py_GetVersion"));
    return real();
}
