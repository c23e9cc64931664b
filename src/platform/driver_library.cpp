/*
 * Finds and opens shared-library components with dlopen, counts each successful open, and reports
 * where this library and the host program live. The constructor turns a component's Windows-style
 * name into a lib*.so file name, tries each search folder in order, and then falls back to
 * dlopen's own search with the bare name. DriverLibrary owns its handle: a move transfers it and
 * leaves the source empty, while destruction and close() release it with dlclose.
 */
#include "platform/driver_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace cfbdm::platform {
namespace {

// Relaxed ordering is enough because the count is read on its own and orders no other data.
std::atomic<uint64_t> loads{0};

// Example: "/opt/x/libfoo.so" gives "/opt/x"; a path without a slash gives ".".
std::string folder_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string library_path() {
    // dladdr on the address of this very function names the object file that contains it, so the
    // result is this library and not the host program.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&library_path), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code ec;
    // canonical resolves symlinks and relative parts; on error the name that dladdr reported is
    // returned unchanged.
    auto resolved = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : resolved.string();
}

std::string library_dir() { return folder_of(library_path()); }

std::string host_program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : folder_of(exe.string());
}

// Only the text after the last dot is dropped, so "Port.Driver.DLL" becomes "libport.driver.so".
std::string driver_file_name(std::string_view windows_name) {
    std::string stem(windows_name);
    if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "lib" + stem + ".so";
}

uint64_t driver_libraries_loaded() { return loads.load(std::memory_order_relaxed); }

std::vector<std::string> driver_search_dirs() {
    std::vector<std::string> dirs;
    // Empty segments are skipped, so "a::b:" yields just "a" and "b".
    if (const char *env = std::getenv("CFBDM_DRIVER_PATH")) {
        std::string_view rest(env);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            if (!dir.empty()) dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The library's own folder is searched even when the variable is unset, and always after the
    // folders the variable lists.
    dirs.push_back(library_dir());
    return dirs;
}

DriverLibrary::DriverLibrary(std::string_view windows_name) {
    const auto file = driver_file_name(windows_name);
    for (const auto &dir : driver_search_dirs()) {
        auto candidate = dir + "/" + file;
        // Folders without the file are skipped silently; only a file that exists but fails to load
        // records an error.
        if (access(candidate.c_str(), F_OK) != 0) continue;
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            ++loads;
            path_ = std::move(candidate);
            return;
        }
        const char *why = dlerror();
        error_ = why ? why : "cannot load " + candidate;
    }
    // Reached only when no folder held a loadable file; RTLD_LOCAL keeps the component's symbols
    // out of the global namespace.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
        ++loads;
        path_ = file;
    } else if (error_.empty()) {
        const char *why = dlerror();
        error_ = why ? why : "cannot load " + file;
    }
}

DriverLibrary DriverLibrary::at(const std::string &path) {
    DriverLibrary library;
    // errno is cleared first, so a value left over from earlier calls is not taken as the cause of
    // this failure.
    errno = 0;
    library.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_) {
        ++loads;
        library.path_ = path;
    } else {
        // dlopen leaves errno from the failed open of the file; a file it could not use may leave 0.
        library.error_number_ = errno != 0 ? errno : ENOEXEC;
        const char *why = dlerror();
        library.error_ = why ? why : "cannot load " + path;
    }
    return library;
}

DriverLibrary::~DriverLibrary() { close(); }

// The source's handle is set to null so that its destructor does not close the handle now owned
// here.
DriverLibrary::DriverLibrary(DriverLibrary &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)),
      error_number_(other.error_number_) {}

DriverLibrary &DriverLibrary::operator=(DriverLibrary &&other) noexcept {
    if (this != &other) {
        // The current component is closed before the other's handle is taken, so replacing a
        // loaded library unloads the old one.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
        error_number_ = other.error_number_;
    }
    return *this;
}

void *DriverLibrary::symbol(const char *name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

// The handle is nulled so that a second close() or the destructor does nothing; path_ and error_
// are kept.
void DriverLibrary::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace cfbdm::platform
