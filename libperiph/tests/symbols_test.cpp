// The library's ABI as the dynamic linker sees it: every function and
// global of the core and of every family exported under its C name,
// nothing in mangled form, nothing that the public header does not
// declare, the unversioned soname, and nothing taken from the C++ runtime,
// which the device does not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

const char* const kFunctions[] = {
    "libperiph_init",
    "libperiph_version",
    "gettarget",
    "poweroff",
    "reboot",
    "orvo_poweroff",
    "pelo_poweroff",
    "orvo_reboot",
    "pelo_reboot",
    "FHInit",
    "FHSetLcdBacklight",
    "FHGetLcdBacklight",
    "FHSetBackcolor",
    "FHSetPosition",
    "FHSetPriority",
    "FHSetFormat",
    "FHSetBPP",
    "FHSetWinSize",
    "FHEnable",
    "FHClose",
    "KHInit",
    "KHWriteDrv",
    "KHSetLedStatus",
    "KHGetLedStatus",
    "KHSetHostPowerStatus",
    "KHGetHostPowerStatus",
    "KHClose",
    "THInit",
    "THGetBatteryStatus",
    "THClose",
    "DHInit",
    "DHGetJackStatus",
    "DHClose",
    "IHInit",
    "IHSetLcdPower",
    "IHMoveFocus",
    "IHSetVideoMode",
    "IHGetVideoMode",
    "IHGammaCorrection",
    "IHClose",
    "PHInit",
    "PHProtocolQ",
    "PHProtocolCheck",
    "PHProtocolCatch",
    "PHGetJackStatus",
    "PHGetPowerStatus",
    "PHClose",
    "AHInit",
    "AHSetVolume",
    "AHGetVolume",
    "AHSetAudioPath",
    "AHGetAudioPath",
    "AHClose",
    "Orvo_AHSetRegister",
    "Orvo_AHGetRegister",
    "Orvo_AHSetSpeaker",
    "Orvo_AHInit",
    "Orvo_AHSetVolume",
    "Orvo_AHGetVolume",
    "Orvo_AHSetAudioPath",
    "Orvo_AHGetAudioPath",
    "Orvo_AHClose",
    "Pelo_AHSetRegister",
    "Pelo_AHGetRegister",
    "Pelo_AHSetSpeaker",
    "Pelo_AHSetEarphone",
    "Pelo_AHInit",
    "Pelo_AHSetVolume",
    "Pelo_AHGetVolume",
    "Pelo_AHSetAudioPath",
    "Pelo_AHGetAudioPath",
};

const char* const kGlobals[] = {
    "target", "FBDrv",  "FBBrightness", "Panelio",   "CurrentData",      "TouchDrv",     "DetectDrv",
    "I2CDrv", "ttyS1",  "oldio",        "newio",     "Queue",            "rx_sp",        "rx_ep",
    "AcInFlag", "PowerOffFlag", "CMD_AC_JACK_READ", "AudioDrv", "AudioPath", "AudioVolume", "VolumeTable",
    "DAC_Volume",
};

bool tool_present(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Runs a binary tool on the library; false when it could not run.
bool run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0;
}

// name -> nm's type letter.
std::map<std::string, char> exported() {
  std::string out;
  EXPECT_TRUE(run(std::string(NM) + " -D --defined-only " + PERIPH_SO, &out));
  std::map<std::string, char> symbols;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) symbols[name] = type[0];
  }
  return symbols;
}

TEST(Symbols, ExportedWithCLinkageAndNothingElse) {
  if (!tool_present(NM)) GTEST_SKIP() << "no nm for this target: " << NM;
  std::map<std::string, char> symbols = exported();
  ASSERT_FALSE(symbols.empty());
  for (const char* f : kFunctions) {
    auto it = symbols.find(f);
    ASSERT_NE(it, symbols.end()) << f << " is not exported";
    EXPECT_EQ(it->second, 'T') << f << " is not a function";
  }
  // MIPS may place small data in its own sections (G, S); the tables are
  // read-only (R).
  for (const char* g : kGlobals) {
    auto it = symbols.find(g);
    ASSERT_NE(it, symbols.end()) << g << " is not exported";
    EXPECT_NE(std::string("DBGSR").find(it->second), std::string::npos) << g << " is not data: " << it->second;
  }
  // Whatever else leaves the library must be declared in the public header;
  // names beginning with an underscore belong to the toolchain.
  std::ifstream in(PERIPH_HEADER);
  const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(header.empty()) << PERIPH_HEADER;
  for (const auto& [name, type] : symbols) {
    EXPECT_NE(name.rfind("_Z", 0), 0u) << "mangled symbol exported: " << name;
    if (name[0] == '_') continue;
    const std::regex declared("\\b" + name + "\\s*[(;\\[]");
    EXPECT_TRUE(std::regex_search(header, declared)) << "exported but not in the header: " << name << " (" << type
                                                     << ")";
  }
}

// The device image has the C library and no C++ runtime: nothing the
// library leaves for the dynamic linker to find may come from libstdc++ or
// libgcc_s (operator new, exception and RTTI support, guarded statics,
// the unwinder). The C library has a few __cxa_ names of its own, which
// come with its version.
TEST(Symbols, NothingTakenFromTheCxxRuntime) {
  if (!tool_present(NM)) GTEST_SKIP() << "no nm for this target: " << NM;
  std::string out;
  ASSERT_TRUE(run(std::string(NM) + " -D --undefined-only " + PERIPH_SO, &out));
  const std::regex cxx_runtime("^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)");
  std::istringstream in(out);
  int undefined = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string type, name;
    if (!(fields >> type >> name)) continue;
    ++undefined;
    if (name.find("@GLIBC_") != std::string::npos) continue;
    EXPECT_FALSE(std::regex_search(name, cxx_runtime)) << "taken from the C++ runtime: " << name;
  }
  EXPECT_GT(undefined, 0) << "the library uses the C library, so nm must list something:\n" << out;
}

TEST(Symbols, SonameIsUnversioned) {
  if (!tool_present(READELF)) GTEST_SKIP() << "no readelf for this target: " << READELF;
  std::string out;
  ASSERT_TRUE(run(std::string(READELF) + " -d " + PERIPH_SO, &out));
  EXPECT_NE(out.find("Library soname: [libperiph.so]"), std::string::npos) << out;
}

}  // namespace
