/*
 * Checks, before a module is moved into place, that the native code it carries is well-formed
 * ELF64 for the machine and byte order this program was compiled for. verify picks the check by
 * package id. Plug-in bundles go through checkPlugInBundle, which first demands the bundle's main
 * shared library and then walks every file in the bundle. Lyrics-sync goes through
 * checkLyricsFiles, which opens each listed file beneath the root. Both spot native code by the
 * four ELF magic bytes read with read(), then pass the same descriptor to
 * isNativeCodeForThisMachine. That function reads only with pread at absolute offsets, so the
 * position the magic check left behind does not matter.
 */
#include "Modules/OptionalModuleCodeSignatures.h"

#include <cerrno>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Modules/OptionalModuleError.h"
#include "Platform/FileDescriptor.h"
#include "Platform/OpenBeneath.h"
#include "Support/Error.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// Fixed at compile time: an x86_64 build accepts only EM_X86_64 code and looks for plug-in
// binaries under "x86_64-linux", and an aarch64 build does the same with its own pair.
constexpr std::uint16_t buildMachine = EM_X86_64;
constexpr const char* architectureFolder = "x86_64-linux";
#elif defined(__aarch64__)
constexpr std::uint16_t buildMachine = EM_AARCH64;
constexpr const char* architectureFolder = "aarch64-linux";
#else
#error "no native-code machine known for this build"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Compared with EI_DATA, so a file whose byte order differs from this build's is refused.
constexpr unsigned char buildByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char buildByteOrder = ELFDATA2MSB;
#endif

[[noreturn]] void refuse() { throw OptionalModuleError::invalidSignature(); }

// pread leaves the file offset alone. The loop retries on EINTR and carries on after short reads.
// An end of file before `count` bytes returns false, so a truncated header reads as "not native"
// instead of a half-filled struct.
bool readExactly(int descriptor, void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t n = ::pread(descriptor, static_cast<char*>(buffer) + filled, count - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

// Tests offset + count <= length without ever adding them, so a huge offset cannot wrap. With
// offset 2^64-8, count 16 and length 100, the sum would wrap to 8 and pass, but offset <= length
// already fails here.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t length) {
    return offset <= length && count <= length - offset;
}

FileDescriptor openBeneathRoot(int root, const std::string& relative, int flags) {
    return FileDescriptor(openBeneath(root, relative, flags));
}

// Reads errno when it throws, so it has to be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void failedToRead(const fs::path& path) {
    throw fs::filesystem_error("cannot read module file", path, std::error_code(errno, std::generic_category()));
}

// Reads the first four bytes of a regular file (fewer when it is shorter).
bool startsWithElfMagic(int descriptor, const fs::path& path) {
    // Uses read() from the current offset, so it expects a freshly opened descriptor. A file
    // shorter than four bytes returns false and is treated as holding no native code; a read error
    // throws.
    std::array<unsigned char, 4> magic{};
    std::size_t filled = 0;
    while (filled < magic.size()) {
        ssize_t n = ::read(descriptor, magic.data() + filled, magic.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            failedToRead(path);
        }
        if (n == 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return std::memcmp(magic.data(), ELFMAG, SELFMAG) == 0;
}

// A missing root, a link or a non-folder becomes invalidSignature. Any other open failure is an
// I/O error.
FileDescriptor openRoot(const fs::path& root) {
    FileDescriptor descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) refuse();
        throw fs::filesystem_error("cannot open module folder", root, std::error_code(errno, std::generic_category()));
    }
    return descriptor;
}

// Every ELF file below the open folder must pass; links and special files are refused. Returns
// how many passed.
std::size_t checkBundleFolder(int folder, const fs::path& path, const std::stop_token& cancellation, std::size_t depth) {
    // Bounds the recursion, so an absurdly deep tree is refused instead of piling up open
    // descriptors and stack frames.
    if (depth > 256) refuse();
    // Reopens "." so the DIR stream owns a descriptor of its own, while `folder` stays usable for
    // fstatat and openat. release() runs only after fdopendir succeeds, because closedir then
    // closes that descriptor and two owners would close it twice.
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!stream) failedToRead(path);
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    std::size_t passed = 0;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first is the only way
        // to tell the two apart.
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (!item) {
            if (errno != 0) failedToRead(path);
            return passed;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (cancellation.stop_requested()) throw CancellationError();
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a link show up as a link, which the S_ISREG test below
        // refuses, instead of being followed.
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) failedToRead(path / name);
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW covers an entry swapped for a link between fstatat and this openat.
            FileDescriptor child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) failedToRead(path / name);
            passed += checkBundleFolder(child.get(), path / name, cancellation, depth + 1);
            continue;
        }
        if (!S_ISREG(status.st_mode)) refuse();
        // O_NONBLOCK keeps the open from hanging if the entry was swapped for a FIFO after
        // fstatat. isNativeCodeForThisMachine then checks S_ISREG again on the descriptor.
        FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) failedToRead(path / name);
        // Files without the magic, such as data or scripts, are skipped rather than refused.
        if (!startsWithElfMagic(file.get(), path / name)) continue;
        if (!OptionalModuleCodeSignatures::isNativeCodeForThisMachine(file.get())) refuse();
        ++passed;
    }
}

void checkPlugInBundle(const fs::path& root, std::string_view bundleName, const std::stop_token& cancellation) {
    FileDescriptor top = openRoot(root);
    const std::string bundle(bundleName);
    FileDescriptor bundleFolder = openBeneathRoot(top.get(), bundle, O_RDONLY | O_DIRECTORY);
    if (!bundleFolder) refuse();

    // The host loads Contents/<machine>-linux/<name>.so; without it the bundle has no code to run.
    const std::string stem = bundle.substr(0, bundle.size() - std::string_view(".vst3").size());
    const std::string binary = std::string("Contents/") + architectureFolder + "/" + stem + ".so";
    FileDescriptor library = openBeneathRoot(bundleFolder.get(), binary, O_RDONLY);
    if (!library) refuse();
    struct stat status {};
    // The main library is checked on its own before the walk, because the walk alone would accept
    // a bundle with no ELF files at all.
    if (::fstat(library.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !startsWithElfMagic(library.get(), root / bundle / binary) || !OptionalModuleCodeSignatures::isNativeCodeForThisMachine(library.get())) {
        refuse();
    }
    checkBundleFolder(bundleFolder.get(), root / bundle, cancellation, 0);
}

// Only the catalog-listed files are opened here, not the whole tree.
void checkLyricsFiles(const fs::path& root, const OptionalModulePackage& package, const std::stop_token& cancellation) {
    FileDescriptor top = openRoot(root);
    bool interpreterPassed = false;
    for (const auto& file : package.files) {
        if (cancellation.stop_requested()) throw CancellationError();
        FileDescriptor descriptor = openBeneathRoot(top.get(), file.path, O_RDONLY);
        if (!descriptor) {
            if (errno == ELOOP || errno == EXDEV) refuse();
            throw fs::filesystem_error("cannot open module file", root / file.path, std::error_code(errno, std::generic_category()));
        }
        if (!startsWithElfMagic(descriptor.get(), root / file.path)) continue;
        if (!OptionalModuleCodeSignatures::isNativeCodeForThisMachine(descriptor.get())) refuse();
        // The interpreter counts only once it has passed. A python3 without the magic is skipped
        // above, the flag stays false and the package is refused after the loop.
        if (file.path == "python/bin/python3") interpreterPassed = true;
        // Closing explicitly lets a close error come out as a read failure instead of vanishing in
        // the destructor.
        if (descriptor.close() != 0) failedToRead(root / file.path);
    }
    if (!interpreterPassed) refuse();
}

}  // namespace

// The same compile-time folder that checkPlugInBundle builds its path from, so callers and the
// check agree.
const char* OptionalModuleCodeSignatures::bundleArchitectureFolder() { return architectureFolder; }

bool OptionalModuleCodeSignatures::isNativeCodeForThisMachine(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const auto length = static_cast<std::uint64_t>(status.st_size);

    Elf64_Ehdr header {};
    if (!readExactly(descriptor, &header, sizeof header, 0)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != buildByteOrder || header.e_ident[EI_VERSION] != EV_CURRENT) {
        return false;
    }
    // Only executables and shared objects; relocatable objects and core files are refused.
    if ((header.e_type != ET_EXEC && header.e_type != ET_DYN) || header.e_machine != buildMachine ||
        header.e_version != EV_CURRENT || header.e_ehsize != sizeof(Elf64_Ehdr)) {
        return false;
    }
    // Something to load, described by a program header table that lies inside the file.
    if (header.e_phnum == 0 || header.e_phnum == PN_XNUM || header.e_phentsize != sizeof(Elf64_Phdr)) return false;
    // e_phnum is 16-bit, so at most 65534 × 56 bytes, which cannot overflow 64 bits.
    const std::uint64_t programTable = static_cast<std::uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr);
    if (!inside(header.e_phoff, programTable, length)) return false;
    // The section header table is only range-checked, never read. An empty table is allowed.
    if (header.e_shnum != 0) {
        if (header.e_shentsize != sizeof(Elf64_Shdr)) return false;
        if (!inside(header.e_shoff, static_cast<std::uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr), length)) return false;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!readExactly(descriptor, segments.data(), programTable, header.e_phoff)) return false;
    bool loads = false;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_LOAD) continue;
        // A file cut short loses the bytes its segments promise.
        if (!inside(segment.p_offset, segment.p_filesz, length) || segment.p_filesz > segment.p_memsz) return false;
        loads = true;
    }
    // At least one PT_LOAD segment is required; a header with nothing to load is not native code.
    return loads;
}

// The optional from pluginBundleName is dereferenced without a check, so it must hold a name for
// both plug-in ids. Language models and vision return without opening anything.
void OptionalModuleCodeSignatures::verify(const fs::path& root, const OptionalModulePackage& package, std::stop_token cancellation) {
    switch (package.id) {
    case OptionalModuleID::cuesVst3:
    case OptionalModuleID::looperVst3:
        checkPlugInBundle(root, *pluginBundleName(package.id), cancellation);
        return;
    case OptionalModuleID::lyricsSync:
        checkLyricsFiles(root, package, cancellation);
        return;
    case OptionalModuleID::lyricsSyncRu:
    case OptionalModuleID::lyricsSyncEn:
    case OptionalModuleID::vision:
        return;
    }
}

}  // namespace stagora
