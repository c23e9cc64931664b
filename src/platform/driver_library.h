// Loading the outside components the library drives (port driver, USB kit, FTDI library, ...)
// by name at run time, and where the library itself lives.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::platform {

std::string library_path();      // this library's own file
std::string library_dir();       // its folder
std::string host_program_dir();  // the folder of the program that loaded us

// "TAVIXUSBV1.dll" -> "libtavixusbv1.so": the Linux file name of a component.
std::string driver_file_name(std::string_view windows_name);

// The folders searched before the system's own search: each folder of CFBDM_DRIVER_PATH
// (colon-separated), then the library's folder.
std::vector<std::string> driver_search_dirs();

// How many components have been loaded so far (every successful load counts, a reload too).
uint64_t driver_libraries_loaded();

// One loaded component; closes it when it goes.
class DriverLibrary {
public:
    DriverLibrary() = default;
    // Searches the driver folders, then the system's search; check loaded() afterwards.
    explicit DriverLibrary(std::string_view windows_name);
    // Exactly this file (a bare file name: the system's search), for callers that search themselves.
    static DriverLibrary at(const std::string &path);
    ~DriverLibrary();
    DriverLibrary(DriverLibrary &&other) noexcept;
    DriverLibrary &operator=(DriverLibrary &&other) noexcept;
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string &path() const { return path_; }  // where it was found
    const std::string &error() const { return error_; }  // why it did not load
    int error_number() const { return error_number_; }    // errno of the failed load, else 0

    void *symbol(const char *name) const;
    // Binds one function by name; false when the library lacks it.
    template <class Fn>
    bool bind(Fn *&function, const char *name) const {
        function = reinterpret_cast<Fn *>(symbol(name));
        return function != nullptr;
    }

    void close();

private:
    void *handle_ = nullptr;
    std::string path_;
    std::string error_;
    int error_number_ = 0;
};

}  // namespace cfbdm::platform
