// Loads the built libcfbdm.so the way a host does and finds its exports by name.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace cfbdm::test {

inline std::string built_library_path() { return CFBDM_TEST_LIBRARY_PATH; }

class HostLibrary {
public:
    // The built library, or a copy of it elsewhere (it looks for files beside itself).
    explicit HostLibrary(const std::string &path = built_library_path())
        : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~HostLibrary() { dlclose(handle_); }
    HostLibrary(const HostLibrary &) = delete;
    HostLibrary &operator=(const HostLibrary &) = delete;

    void *symbol(const char *name) const { return dlsym(handle_, name); }

    // The export `name` as a function of the type of `declared` (pass the header's declaration).
    template <class Fn>
    Fn *get(const char *name, Fn * /*declared*/) const {
        auto *fn = reinterpret_cast<Fn *>(symbol(name));
        if (!fn) throw std::runtime_error(std::string("missing export ") + name);
        return fn;
    }

private:
    void *handle_;
};

// Looks up the export of the same name with the header's type: CFBDM_EXPORT(lib, read_data_long).
// The declaration gives only the type (decltype does not evaluate it), so a test need not link
// anything that defines the export.
#define CFBDM_EXPORT(lib, name) (lib).get(#name, static_cast<decltype(&::name)>(nullptr))

}  // namespace cfbdm::test
