// The built-in example: a store whose mirror is out of step with Setup,
// booted until a boot ends without a reset, with the readable log.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "BootSession.h"
#include "Commands.h"
#include "sim/trace/PlatformGuids.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::tool {

namespace {

// DemoStore writes to kChangedSetupByte with no bounds check, so this size must stay above it:
// 0xF89 is 3977, and 4026 leaves room.
constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr uint32_t kDemoAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Setup's first mirrored byte changed by a user; the mirror still holds the old value.
constexpr size_t kChangedSetupByte = 0xF89;
constexpr uint8_t kChangedValue = 0x01;

// Both variables start as all zero bytes and one Setup byte is then changed, so that byte is the
// only one in the store that is not zero. The mirror is left at zero on purpose: that mismatch is
// what the demo boots on.
VariableStore DemoStore() {
  VariableStore store;
  Variable setup{u"Setup", dxesim::kSetupVariableGuid, kDemoAttributes, std::vector<uint8_t>(kSetupSize, 0)};
  setup.data[kChangedSetupByte] = kChangedValue;
  store.Put(setup);
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kDemoAttributes, std::vector<uint8_t>(kMirrorSize, 0)});
  return store;
}

}  // namespace

void AddDemoCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run) {
  CLI::App *demo = app.add_subcommand(
      "demo",
      "Boot a built-in example: Setup byte 0xF89 changed to 0x01 while the mirror KivSetupSSP still holds "
      "0x00, booted until a boot completes without a reset, with the readable log.");
  // Held by shared_ptr because CLI11 fills these in after this function has returned, and the
  // callbacks read them later still.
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
  AddDriverOptions(*demo, *options);
  // Parsing only stores the work in `run`; nothing is created on disk until the caller invokes it.
  // `run` and `tool` are captured by reference and must outlive the app's parse and the command.
  demo->callback([&run, &tool, options, force] {
    run = [&tool, options, force] {
      SessionOptions session = *options;
      std::filesystem::path temporary;
      if (session.storePath.empty()) {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/dxesim-demo-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw UsageError("cannot make a temporary directory for the demo");
        temporary = pattern;
        session.storePath = (temporary / "store.json").string();
      } else if (std::error_code error; !*force && std::filesystem::exists(std::filesystem::symlink_status(session.storePath, error))) {
        // symlink_status looks at the path itself, so a symbolic link whose target is missing also
        // counts as something being there.
        throw UsageError(session.storePath + ": a file is there already; the demo makes a new store, so give a path "
                         "where nothing is, or --force to replace it");
      }
      DemoStore().Save(session.storePath);
      session.verbosity = tool.quiet ? 0 : 1;
      session.untilQuiet = true;
      if (!tool.quiet) std::cout << "Setup byte 0xF89 is 0x01; KivSetupSSP byte 0x023 (its mirror) is 0x00.\n";
      int status = RunSession(session, tool);
      // `temporary` is set only when no --store was given, so a store the user named stays after
      // the run.
      if (!temporary.empty()) std::filesystem::remove_all(temporary);
      return status;
    };
  });
}

}  // namespace dxesim::tool
