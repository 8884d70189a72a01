// The built-in example: a store whose mirror is out of step with Setup,
// booted until a boot ends without a reset. By default it tells the story of
// the boots in a few lines, read back from the run's own trace; -v prints the
// whole readable log instead.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BootSession.h"
#include "Commands.h"
#include "sim/trace/PlatformGuids.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::tool {

namespace {

// The changed byte offsets below must stay inside these sizes: 0xF98 is 3992, under 4026, and
// 0x0BA is 186, under 1668. DemoStore indexes the Setup buffer without a bounds check.
constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr uint32_t kDemoAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The option a user changed: Setup byte 0xF98, mirrored in byte 0x0BA. Its
// token row is written unless the byte is 0x07, so the push carries the change.
constexpr size_t kChangedSetupByte = 0xF98;
constexpr size_t kChangedMirrorByte = 0x0BA;
// It must differ from 0x00, which fills the mirror, or the demo starts with nothing to copy.
// ReadStories also looks for this value in the token records.
constexpr uint8_t kChangedValue = 0x01;

// Both variables start as zeros and then one Setup byte is set, so the two disagree in that one
// option and the first boot has a change to carry over.
VariableStore DemoStore() {
  VariableStore store;
  Variable setup{u"Setup", dxesim::kSetupVariableGuid, kDemoAttributes, std::vector<uint8_t>(kSetupSize, 0)};
  setup.data[kChangedSetupByte] = kChangedValue;
  store.Put(setup);
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kDemoAttributes, std::vector<uint8_t>(kMirrorSize, 0)});
  return store;
}

// What one boot did, as its trace records say.
struct BootStory {
  uint32_t boot = 0;
  bool mirrorWritten = false;
  int mirrorByte = -1;  // the changed byte as written, when written
  uint64_t tokensWritten = 0;
  std::string changedToken;  // "0x2cf3dac9 = 0x1", the token that carried the change
  std::string pmRegister;    // "0x0 -> 0x40"
  // Stays empty until a boot_end record is read; Sentence then says the boot ended without an end
  // record.
  std::optional<EndReason> reason;  // boot_end's reason
  std::string resetType;
};

// Takes a field written either as hex text or as a plain JSON number: "0x1" and 1 both give 1,
// since base 16 parsing accepts the 0x prefix. Text that does not start as a hex number throws.
uint64_t HexValue(const nlohmann::json &value) {
  return value.is_string() ? std::stoull(value.get<std::string>(), nullptr, 16) : value.get<uint64_t>();
}

// Folds the trace, one JSON record per line, into one story per boot. Records of a boot must stand
// together, because only the last story is ever added to.
std::vector<BootStory> ReadStories(const std::string &tracePath) {
  std::vector<BootStory> stories;
  std::ifstream in(tracePath);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not valid JSON gives a discarded value, which is
    // no object, so the next line skips it.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    const uint32_t boot = record.value("boot", 0u);
    // A change of boot number starts a new story; a record without one counts as boot 0.
    if (stories.empty() || stories.back().boot != boot) stories.push_back({.boot = boot});
    BootStory &story = stories.back();
    const std::string kind = record.value("kind", "");
    // Only a write that returned status 0 counts as done. The status is read last, so records of
    // other kinds or variables need not have one.
    if (kind == "variable_write" && record.value("name", "") == "KivSetupSSP" &&
        HexValue(record.at("status")) == 0) {
      story.mirrorWritten = true;
      const std::string data = record.value("data", "");
      // The data is hex text, two digits a byte: byte 186 sits at characters 372 and 373, so at
      // least 374 characters are needed before it can be cut out.
      if (data.size() >= 2 * (kChangedMirrorByte + 1))
        story.mirrorByte = std::stoi(data.substr(2 * kChangedMirrorByte, 2), nullptr, 16);
    } else if (kind == "token" && record.contains("token") && record.contains("value") &&
               HexValue(record.at("value")) == kChangedValue) {
      story.changedToken = fmt::format("{} = {}", record.value("token", ""), record.value("value", ""));
    } else if (kind == "token" && record.value("op", "") == "FinishTokenWrites") {
      story.tokensWritten = record.value("writes", uint64_t{0});
    } else if (kind == "pm_register") {
      story.pmRegister = fmt::format("{} -> {}", record.value("before", ""), record.value("after", ""));
    } else if (kind == "boot_end") {
      story.reason = EndReasonNamed(record.value("reason", ""));
      story.resetType = record.value("reset_type", "");
    }
  }
  return stories;
}

// One plain sentence for a boot.
std::string Sentence(const BootStory &story) {
  // The phrases are gathered first and joined afterwards, because the word between two of them
  // depends on how many there are.
  std::vector<std::string> did;
  if (story.mirrorWritten) did.push_back("wrote the mirror");
  if (story.tokensWritten > 0) did.push_back(fmt::format("pushed {} tokens at the trigger", story.tokensWritten));
  if (!story.pmRegister.empty()) did.push_back("set PM register 0xBB bit 6 (" + story.pmRegister + ")");
  // Exactly one branch of this chain adds a phrase, so the list is never empty when it is joined.
  // A reset without a recorded type is told as warm.
  if (story.reason == EndReason::Reset) did.push_back("reset (" + (story.resetType.empty() ? "warm" : story.resetType) + ")");
  else if (story.reason == EndReason::Completed) did.push_back("completed without a reset");
  else did.push_back("ended: " + std::string(story.reason ? EndReasonName(*story.reason) : "without an end record"));
  std::string text = fmt::format("boot {} ", story.boot);
  if (!story.mirrorWritten && story.reason == EndReason::Completed) text += "found nothing to copy, ";
  for (size_t i = 0; i < did.size(); ++i) {
    // With three phrases the second gets a comma and the last an "and": "boot 1 wrote the mirror,
    // pushed 3 tokens at the trigger and reset (warm)".
    if (i > 0) text += i + 1 == did.size() ? " and " : ", ";
    text += did[i];
  }
  if (!story.changedToken.empty())
    text += fmt::format("; the changed field went out as token {} (the token row of mirror byte 0x{:03X})",
                        story.changedToken, kChangedMirrorByte);
  return text + ".";
}

// A variable that is absent, or too short to hold the offset, reads as 0 instead of failing.
uint8_t ByteOf(const VariableStore &store, const std::u16string &name, const EFI_GUID &guid, size_t offset) {
  const Variable *variable = store.Find(name, guid);
  return variable != nullptr && offset < variable->data.size() ? variable->data[offset] : 0;
}

}  // namespace

void AddDemoCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run) {
  CLI::App *demo = app.add_subcommand(
      "demo",
      "Boot a built-in example: Setup byte 0xF98 changed to 0x01 while its mirror, KivSetupSSP byte 0x0BA, still "
      "holds 0x00, booted until a boot completes without a reset; tells what each boot did (-v: the readable log).");
  // Shared ownership keeps the parsed values alive after this function returns, since both the
  // parser's callback and the stored run use them later.
  auto options = std::make_shared<SessionOptions>();
  auto force = std::make_shared<bool>(false);
  demo->add_option("--store", options->storePath,
                   "keep the demo's store here, a path where nothing is yet (default: a temporary file)")
      ->type_name("FILE");
  demo->add_flag("--force", *force, "let --store replace a file that is there");
  demo->add_option("--trace", options->tracePath, "write the trace here (JSON Lines)")
      ->type_name("FILE");
  demo->add_option("--timeline", options->timelinePath, "write the boots as a timeline here (trace-event JSON)")
      ->type_name("FILE");
  demo->add_flag("--verbose,-v", options->verbosity, "print the whole readable log instead of the story");
  AddDriverOptions(*demo, *options);
  // Parsing only stores the work in run; nothing is booted or written until run is called. run and
  // tool are captured by reference, so the caller must keep both alive until then.
  demo->callback([&run, &tool, options, force] {
    run = [&tool, options, force] {
      if (tool.quiet && options->verbosity > 0) throw UsageError("--quiet and --verbose exclude each other");
      // The paths and modes filled in below go into a copy, leaving the registered options as
      // parsed.
      SessionOptions session = *options;
      // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
      char pattern[] = "/tmp/dxesim-demo-XXXXXX";
      if (mkdtemp(pattern) == nullptr) throw UsageError("cannot make a temporary directory for the demo");
      const std::filesystem::path temporary = pattern;
      // The check on a given path looks at the link itself, so even a symbolic link to nothing
      // counts as a file that is there.
      if (session.storePath.empty()) {
        session.storePath = (temporary / "store.json").string();
      } else if (std::error_code error; !*force && std::filesystem::exists(std::filesystem::symlink_status(session.storePath, error))) {
        // The directory was made before this check, so it is removed before the throw.
        std::filesystem::remove_all(temporary);
        throw UsageError(session.storePath + ": a file is there already; the demo makes a new store, so give a path "
                         "where nothing is, or --force to replace it");
      }
      // The story is read back from the trace, so a trace is written even when none was asked for.
      if (session.tracePath.empty()) session.tracePath = (temporary / "trace.jsonl").string();
      // The store must be on disk before RunSession, which loads it from this path.
      DemoStore().Save(session.storePath);
      // Boots go on only while each ends in a reset, up to maxBoots, which is 10 unless changed.
      session.untilQuiet = true;
      const bool story = !tool.quiet && session.verbosity == 0;
      if (!tool.quiet)
        std::cout << fmt::format("Setup byte 0x{:03X} is 0x{:02X}; its mirror, KivSetupSSP byte 0x{:03X}, still holds 0x00.\n",
                                 kChangedSetupByte, kChangedValue, kChangedMirrorByte);
      ToolOptions runTool = tool;
      if (story) runTool.quiet = true;  // the story replaces the per-boot lines and the summary
      // RunSession flushes its output files before it returns, so the trace can be read back right
      // after.
      const int status = RunSession(session, runTool);
      if (story) {
        const std::vector<BootStory> stories = ReadStories(session.tracePath);
        for (const BootStory &boot : stories) std::cout << Sentence(boot) << "\n";
        // Read from the file again, because the session worked on its own store and saved the
        // result there.
        const VariableStore store = VariableStore::Load(session.storePath);
        const uint8_t setup = ByteOf(store, u"Setup", dxesim::kSetupVariableGuid, kChangedSetupByte);
        const uint8_t mirror = ByteOf(store, u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kChangedMirrorByte);
        std::cout << fmt::format("Now Setup byte 0x{:03X} is 0x{:02X} and KivSetupSSP byte 0x{:03X} is 0x{:02X}: {}.\n",
                                 kChangedSetupByte, setup, kChangedMirrorByte, mirror,
                                 setup == mirror ? "in step" : "still out of step");
        std::cout << "The whole log of these boots: dxesim demo -v\n";
      }
      // This comes last because the trace and store just read may lie in this directory. Files at
      // paths the user gave are kept.
      std::filesystem::remove_all(temporary);
      return status;
    };
  });
}

}  // namespace dxesim::tool
