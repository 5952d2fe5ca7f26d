/*
 * Reads, replaces and copies small files whole, after checking what kind of entry stands at the
 * name. One of two implementations is compiled in: the POSIX one holds the folder open and reaches
 * the file relative to it, the Windows one works with paths. A replacement runs through check,
 * temporary file, write, close and rename, and the temporary file is removed when a later step
 * fails. A missing file is an empty result for a read but an error for a copy.
 */
#include "adapter/state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fstream>
#include <iterator>
#include <windows.h>
#else
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zandrel::state_file {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& file, int error) {
    throw fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

// A name for the temporary file beside the target; O_EXCL (or its Windows twin) rejects a taken one.
std::string temporary_name(const std::string& name) {
    // Seeded once per process. Eight characters out of 36 give about 2.8 million million suffixes;
    // mac_selected_nic.dat may become .mac_selected_nic.dat.k3x09qza.tmp.
    static std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 8; ++i)
        suffix += digits[random() % 36];
    return "." + name + "." + suffix + ".tmp";
}

fs::path folder_of(const fs::path& file) {
    // A bare name such as state.dat has no parent path, and an empty path cannot be opened, so it
    // becomes the current folder.
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

} // namespace

#ifndef _WIN32

namespace {

// Closes on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : fd(fd) {}
    Descriptor(Descriptor&& other) noexcept
        : fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this check, assigning an object to itself would close its descriptor and keep
        // the dead number.
        if (this != &other) {
            if (fd >= 0)
                ::close(fd);
            fd = other.release();
        }
        return *this;
    }
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// The descriptor pins the folder, so a check, a create and a rename made through it act on the
// same folder even when its path is renamed in between.
Descriptor open_folder(const fs::path& file) {
    Descriptor folder(::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        fail("cannot open the folder of state file", file, errno);
    return folder;
}

// Compares with the effective user, with no exception for root: a process running as uid 0 refuses
// a file owned by uid 1000.
bool owner_accepted(uid_t owner) {
    return owner == ::geteuid();
}

// Refuses what must not be read or replaced at that name. `st` is the entry itself, not a link's target.
void check_entry(const struct stat& st, const fs::path& file) {
    if (S_ISLNK(st.st_mode))
        fail("refusing state file: it is a symbolic link", file, ELOOP);
    if (S_ISDIR(st.st_mode))
        fail("cannot use state file: it is a folder", file, EISDIR);
    if (!S_ISREG(st.st_mode))
        fail("refusing state file: it is not a regular file", file, EINVAL);
    if (!owner_accepted(st.st_uid))
        fail("refusing state file: it belongs to another user (uid " + std::to_string(st.st_uid) + ")", file,
             EPERM);
}

// Opens an existing state file for reading; no value when the name does not exist.
std::optional<Descriptor> open_for_reading(const fs::path& file, struct stat& st) {
    Descriptor folder = open_folder(file);
    const std::string name = file.filename().string();
    // Looked at before opening: opening a FIFO or a device could block or act on the device.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing entry counts as nothing stored. A dangling link does not end here: the
        // link itself was looked at, and check_entry refuses it.
        if (errno == ENOENT)
            return std::nullopt;
        fail("cannot inspect state file", file, errno);
    }
    check_entry(st, file);
    // O_NOFOLLOW and O_NONBLOCK as well, for an entry swapped between the look and the open.
    Descriptor fd(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            fail("refusing state file: it is a symbolic link", file, ELOOP);
        fail("cannot open state file", file, errno);
    }
    // From here st describes the file really opened, not the entry seen earlier, so the checks are
    // repeated on it and read_state_file takes its size from it.
    if (::fstat(fd.get(), &st) != 0)
        fail("cannot inspect state file", file, errno);
    check_entry(st, file);
    return std::optional<Descriptor>(std::in_place, fd.release());
}

void write_all(int fd, std::string_view content, const fs::path& file) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write state file", file, errno);
        }
        // A write may take only part: of 10000 bytes with 4096 taken, the next turn offers the
        // remaining 5904.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Up to `size` bytes into `buffer`, retried when a signal cuts the read short; 0 at the file's end.
std::size_t read_some(int fd, char* buffer, std::size_t size, const fs::path& file) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            fail("cannot read state file", file, errno);
    }
}

// Creates a fresh temporary file in the folder, owned by this process's user. Returns its name.
std::string create_temporary(int folder, const std::string& name, const struct stat* existing,
                             Descriptor& out, const fs::path& file) {
    // Only a taken name is worth another try; other errors end at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name(name);
        Descriptor fd(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            fail("cannot create a temporary file for state file", file, errno);
        }
        const auto remove_and_fail = [&](const char* what) {
            // Saved first, because unlinkat may overwrite errno and the exception would then give
            // the wrong reason.
            const int error = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            fail(what, file, error);
        };
        // The replacement keeps the permissions the user gave the old file.
        if (existing && ::fchmod(fd.get(), existing->st_mode & 0777) != 0)
            remove_and_fail("cannot set the permissions of state file");
        out = Descriptor(fd.release());
        return temporary;
    }
    fail("cannot create a temporary file for state file", file, EEXIST);
}

} // namespace

std::optional<std::string> read_state_file(const fs::path& file, std::uint64_t max_size) {
    struct stat st {};
    std::optional<Descriptor> fd = open_for_reading(file, st);
    if (!fd)
        return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        fail("refusing state file: it is larger than " + std::to_string(max_size) + " bytes", file, EFBIG);
    // Read one byte more than allowed, so that a file that grew since fstat is caught as well.
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    // A file of 100 bytes gets a buffer of 101: the first read normally fills 100, the next
    // returns 0 and ends the loop. If the file has grown, the buffer doubles to 202 and so on, but
    // not beyond max_size + 1. Filling that last byte proves the file too large, while exactly
    // max_size bytes still pass.
    for (;;) {
        if (filled == content.size()) {
            if (content.size() > max_size)
                fail("refusing state file: it is larger than " + std::to_string(max_size) + " bytes", file,
                     EFBIG);
            content.resize(std::min<std::uint64_t>(content.size() * 2, max_size + 1));
        }
        const std::size_t got = read_some(fd->get(), content.data() + filled, content.size() - filled, file);
        if (got == 0)
            break;
        filled += got;
    }
    content.resize(filled);
    return content;
}

// Writes the new content beside the old file and swaps the names last, so nothing touches the old
// file before the rename. With no old file the permissions are 0666 less the umask.
void replace_state_file(const fs::path& file, std::string_view content) {
    Descriptor folder = open_folder(file);
    const std::string name = file.filename().string();
    struct stat existing {};
    bool exists = false;
    if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        check_entry(existing, file);
        exists = true;
    } else if (errno != ENOENT) {
        fail("cannot inspect state file", file, errno);
    }

    Descriptor fd;
    const std::string temporary =
        create_temporary(folder.get(), name, exists ? &existing : nullptr, fd, file);
    try {
        write_all(fd.get(), content, file);
        // Flushed before the rename, so that after a power failure the name does not lead to a
        // file whose data never reached the disk.
        if (::fsync(fd.get()) != 0)
            fail("cannot write state file", file, errno);
        // release() empties fd first, so the destructor cannot close the same number a second
        // time. The result counts because some file systems report a write error only at close.
        if (::close(fd.release()) != 0)
            fail("cannot write state file", file, errno);
        // The rename replaces the name itself: a link put there meanwhile is replaced, not followed.
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
            fail("cannot replace state file", file, errno);
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
    ::fsync(folder.get()); // the rename itself on disk; a failure here loses nothing already written
}

void copy_state_file(const fs::path& from, const fs::path& to) {
    struct stat st {};
    std::optional<Descriptor> source = open_for_reading(from, st);
    if (!source)
        fail("cannot copy state file", from, ENOENT);
    Descriptor folder = open_folder(to);
    const std::string name = to.filename().string();
    Descriptor target(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0)
        fail("cannot create copy of state file", to, errno);
    // Starts only once the target was created here. A `to` that already exists fails at O_EXCL
    // above, outside this block, and so is not removed by the handler.
    try {
        char buffer[65536];
        for (;;) {
            const std::size_t got = read_some(source->get(), buffer, sizeof buffer, from);
            if (got == 0)
                break;
            write_all(target.get(), std::string_view(buffer, got), to);
        }
        if (::fsync(target.get()) != 0 || ::close(target.release()) != 0)
            fail("cannot write copy of state file", to, errno);
    } catch (...) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        throw;
    }
}

#else // _WIN32: no links planted by other processes of the user to guard against here.

namespace {

// Expects a status from symlink_status; one that followed links would not report a link. A missing
// entry is refused as not regular unless the caller dealt with it first.
void check_entry(const fs::path& file, fs::file_status status) {
    if (fs::is_symlink(status))
        fail("refusing state file: it is a symbolic link", file, ELOOP);
    if (fs::is_directory(status))
        fail("cannot use state file: it is a folder", file, EISDIR);
    if (!fs::is_regular_file(status))
        fail("refusing state file: it is not a regular file", file, EINVAL);
}

} // namespace

std::optional<std::string> read_state_file(const fs::path& file, std::uint64_t max_size) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    // Tested before ec, because the library may set ec for a missing name as well, and that is no
    // error here.
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (ec)
        throw fs::filesystem_error("cannot inspect state file", file, ec);
    check_entry(file, status);
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec)
        throw fs::filesystem_error("cannot inspect state file", file, ec);
    if (size > max_size)
        fail("refusing state file: it is larger than " + std::to_string(max_size) + " bytes", file, EFBIG);
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        fail("cannot open state file", file, EIO);
    std::string content;
    // One byte more than allowed, whatever size was reported: a file that grew past the limit
    // after the check fills it and is refused below. A shorter file ends the read early, and
    // gcount gives its length.
    content.resize(static_cast<std::size_t>(max_size) + 1);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad())
        fail("cannot read state file", file, EIO);
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > max_size)
        fail("refusing state file: it is larger than " + std::to_string(max_size) + " bytes", file, EFBIG);
    return content;
}

void replace_state_file(const fs::path& file, std::string_view content) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() != fs::file_type::not_found) {
        if (ec)
            throw fs::filesystem_error("cannot inspect state file", file, ec);
        check_entry(file, status);
    }
    const fs::path temporary = folder_of(file) / temporary_name(file.filename().string());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.is_open())
            fail("cannot create a temporary file for state file", file, EACCES);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closed by hand, because closing flushes the buffer and its failure must show in fail();
        // the destructor would drop such an error.
        out.close();
        if (out.fail()) {
            fs::remove(temporary, ec);
            fail("cannot write state file", file, EIO);
        }
    }
    // The stream's scope has ended, so the file is closed before it is moved. Write-through makes
    // the call return only once the move is on disk.
    if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fs::remove(temporary, ec);
        fail("cannot replace state file", file, EACCES);
    }
}

void copy_state_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    check_entry(from, fs::symlink_status(from, ec));
    // With no option set, an existing target is an error, so an earlier copy is not overwritten.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec))
        throw fs::filesystem_error("cannot create copy of state file", from, to, ec);
}

#endif

} // namespace zandrel::state_file
