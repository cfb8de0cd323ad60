/*
 * Tests the check that a module's native code is well formed for this machine. Files are laid out
 * under a temporary root with layOut and described with packageOf. verify() runs through
 * outcomeOf, whose result is compared with names such as "ok", "invalidSignature" and
 * "filesystem". Foreign-machine and 32-bit variants are made by patching the ELF header of a real
 * executable built for this host. Lyrics packages need their interpreter and native extensions;
 * plug-in modules need a bundle named after the module, holding its library and no links or
 * foreign code; the other modules pass without anything being opened.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include "ModuleTestSupport.h"
#include "Modules/OptionalModuleCodeSignatures.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

// A small real executable of this machine, whatever it is built for.
std::string nativeBytes() {
    // Read once from the file named by the build macro and cached in a function-local static.
    // Returning by value gives each caller its own copy to patch.
    static const std::string bytes = TestFolder::read(STAGORA_OFFLINE_CHECK_STANDIN);
    return bytes;
}

std::string withMachine(std::string bytes, std::uint16_t machine) {
    // Overwrites the two-byte e_machine field of the 64-bit ELF header in host byte order, which
    // is the order a native executable's header already uses.
    std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);
    return bytes;
}

std::string withClass32(std::string bytes) {
    // Only the class byte in the identity changes to 32-bit; the rest stays laid out as a 64-bit
    // file.
    bytes[EI_CLASS] = ELFCLASS32;
    return bytes;
}

#if defined(__x86_64__)
// Picks whichever of x86-64 and AArch64 this build is not. On any other host, x86-64 counts as
// foreign.
constexpr std::uint16_t foreignMachine = EM_AARCH64;
#else
constexpr std::uint16_t foreignMachine = EM_X86_64;
#endif

// The text worker.py, a file holding only three bytes of the ELF magic, and a two-byte file are
// present in the passing case too. So text, files shorter than a header, and files that merely
// start like one are not refused.
std::vector<PackageFile> lyricsFiles(const std::string& interpreter, const std::string& extension) {
    return {
        {"python/bin/python3", interpreter, true},
        {"python/lib/_speedups.so", extension, false},
        {"python/lib/worker.py", "print('hi')\n", false},
        {"models/weights.bin", "\x7f" "EL", false},  // three bytes of the magic only
        {"tiny", "ab", false},
    };
}

std::string outcomeFor(const fs::path& root, const OptionalModulePackage& package) {
    return outcomeOf([&] { OptionalModuleCodeSignatures::verify(root, package); });
}

}  // namespace

TEST(OptionalModuleCodeSignaturesTest, LyricsNativeFilesMustBeWellFormedForThisMachine) {
    const std::string native = nativeBytes();
    struct Case {
        const char* name;
        std::string interpreter;
        std::string extension;
        const char* expected;
    };
    // Half a file keeps a complete header but loses what that header points into. Forty bytes
    // stops short of the 64-byte Elf64 header.
    const std::vector<Case> cases{
        {"native interpreter and extension", native, native, "ok"},
        {"interpreter that is a script", "#!/bin/sh\nexec python3 \"$@\"\n", native, "invalidSignature"},
        {"interpreter for another machine", withMachine(native, foreignMachine), native, "invalidSignature"},
        {"extension for another machine", native, withMachine(native, foreignMachine), "invalidSignature"},
        {"truncated extension", native, native.substr(0, native.size() / 2), "invalidSignature"},
        {"extension cut inside its header", native, native.substr(0, 40), "invalidSignature"},
        {"32-bit extension", native, withClass32(native), "invalidSignature"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh folder per case keeps one layout from leaking into the next.
        TestFolder folder;
        const auto files = lyricsFiles(testCase.interpreter, testCase.extension);
        layOut(folder / "m", files);
        EXPECT_EQ(outcomeFor(folder / "m", packageOf(files, OptionalModuleID::lyricsSync)), testCase.expected);
    }
}

TEST(OptionalModuleCodeSignaturesTest, LyricsInterpreterMissingFromTheCatalogFails) {
    TestFolder folder;
    // The interpreter is laid out and listed only as python3.12, so python/bin/python3 is neither
    // listed nor on disk, and that counts as bad code.
    std::vector<PackageFile> files{{"python/bin/python3.12", nativeBytes(), true}};
    layOut(folder / "m", files);
    EXPECT_EQ(outcomeFor(folder / "m", packageOf(files, OptionalModuleID::lyricsSync)), "invalidSignature");
    // A listed file that is not there is a file-system error, not a verdict on the code.
    files.push_back({"python/bin/python3", nativeBytes(), true});
    // Only the package list gains python/bin/python3; layOut is not run again, so the listed file
    // is absent on disk.
    EXPECT_EQ(outcomeFor(folder / "m", packageOf(files, OptionalModuleID::lyricsSync)), "filesystem");
}

TEST(OptionalModuleCodeSignaturesTest, PlugInBundlesNeedTheirLibraryAndOnlyNativeCode) {
    const std::string native = nativeBytes();
    const std::string architecture = OptionalModuleCodeSignatures::bundleArchitectureFolder();
    const std::string library = "Stagora Cues.vst3/Contents/" + architecture + "/Stagora Cues.so";
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> layOutBundle;
        const char* expected;
    };
    // packageOf is given no files here, so the plug-in check works from what is on disk under the
    // root, not from the listing.
    const std::vector<Case> cases{
        {"complete bundle",
         [&](auto& root) {
             // moduleinfo.json is not native code, and its presence beside the library still
             // passes.
             layOut(root, {{library, native, {}}, {"Stagora Cues.vst3/Contents/Resources/moduleinfo.json", "{}", {}}});
         },
         "ok"},
        {"no bundle folder", [&](auto& root) { layOut(root, {{"Other.vst3/Contents/" + architecture + "/Other.so", native, {}}}); },
         "invalidSignature"},
        {"bundle without its library",
         [&](auto& root) { layOut(root, {{"Stagora Cues.vst3/Contents/Resources/moduleinfo.json", "{}", {}}}); }, "invalidSignature"},
        {"library for another machine", [&](auto& root) { layOut(root, {{library, withMachine(native, foreignMachine), {}}}); },
         "invalidSignature"},
        {"library that is not native code", [&](auto& root) { layOut(root, {{library, "not code", {}}}); }, "invalidSignature"},
        {"nested helper for another machine",
         [&](auto& root) {
             // A foreign helper anywhere in the bundle fails the check, not just a bad main
             // library.
             layOut(root, {{library, native, {}},
                           {"Stagora Cues.vst3/Contents/Resources/helper", withMachine(native, foreignMachine), {}}});
         },
         "invalidSignature"},
        {"link inside the bundle",
         [&](auto& root) {
             layOut(root, {{library, native, {}}});
             // Resources itself becomes a link to a real native program, and any link inside the
             // bundle is refused.
             fs::create_symlink("/bin/true", root / "Stagora Cues.vst3/Contents/Resources");
         },
         "invalidSignature"},
        {"bundle that is a link",
         [&](auto& root) {
             layOut(root / "elsewhere", {{library, native, {}}});
             // The bundle is complete at its real location, yet reaching it through a directory
             // link is refused.
             fs::create_directory_symlink(root / "elsewhere/Stagora Cues.vst3", root / "Stagora Cues.vst3");
         },
         "invalidSignature"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        // The root exists before each layout because the link cases create entries directly in it.
        fs::create_directory(folder / "m");
        testCase.layOutBundle(folder / "m");
        EXPECT_EQ(outcomeFor(folder / "m", packageOf({}, OptionalModuleID::cuesVst3)), testCase.expected);
    }
}

TEST(OptionalModuleCodeSignaturesTest, TheLooperBundleIsLookedForUnderItsOwnName) {
    TestFolder folder;
    const std::string architecture = OptionalModuleCodeSignatures::bundleArchitectureFolder();
    layOut(folder / "m", {{"Stagora Cues.vst3/Contents/" + architecture + "/Stagora Cues.so", nativeBytes(), {}}});
    // A complete Cues bundle does not satisfy the looper module; only a bundle under the looper's
    // own name makes it pass.
    EXPECT_EQ(outcomeFor(folder / "m", packageOf({}, OptionalModuleID::looperVst3)), "invalidSignature");
    layOut(folder / "m", {{"Stagora Looper.vst3/Contents/" + architecture + "/Stagora Looper.so", nativeBytes(), {}}});
    EXPECT_EQ(outcomeFor(folder / "m", packageOf({}, OptionalModuleID::looperVst3)), "ok");
}

TEST(OptionalModuleCodeSignaturesTest, ModulesWithoutNativeCodePassUnopened) {
    // The root does not even exist: nothing may be opened for these modules.
    const std::vector<PackageFile> files{{"python/bin/python3", "not code", true}};
    for (auto id : {OptionalModuleID::lyricsSyncRu, OptionalModuleID::lyricsSyncEn, OptionalModuleID::vision}) {
        SCOPED_TRACE(std::string(rawValue(id)));
        // The root does not exist and the listed python3 holds text, yet these modules still come
        // out "ok".
        EXPECT_EQ(outcomeFor("/nonexistent/module/root", packageOf(files, id)), "ok");
    }
}

// There are no code signatures to check here: the text speaks of verification only.
TEST(OptionalModuleCodeSignaturesTest, TheFailureTextClaimsNoSignatureCheck) {
    // The language is global state, so it is set explicitly before each expected text.
    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(OptionalModuleError::invalidSignature().message(), "The module’s executables failed verification.");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(OptionalModuleError::invalidSignature().message(), "Исполняемые компоненты модуля не прошли проверку.");
}
