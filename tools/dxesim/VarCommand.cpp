// `dxesim var set|show|list`: how a user makes a setup change, and looks at
// what the platform holds.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "Commands.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/firmware/StoreFile.h"
#include "sim/trace/Text.h"
#include "include/UefiServices.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::tool {

namespace {

struct KnownVariable {
  const char *name;
  const EFI_GUID *guid;
};
// These names are resolved without --guid and before the store is searched, so a variable of the
// same name under another GUID is reached only with --guid.
constexpr KnownVariable kKnownVariables[] = {{"Setup", &dxesim::kSetupVariableGuid}, {"KivSetupSSP", &dxesim::kSetupSspVariableGuid}};
// The three UEFI bits are 1, 2 and 4, which gives the 7 quoted in the help of --attributes.
constexpr uint32_t kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kBytesPerLine = 16;

// One instance serves set, show and list; each fills in only the fields it has options for.
struct VarOptions {
  std::string store;
  std::string name;
  std::string guid;
  std::vector<std::string> assignments;
  std::string range;
  // Empty means --create was not given, which SetVariableBytes treats differently from any size.
  std::optional<size_t> create;
  uint32_t attributes = kDefaultAttributes;
  // Needed because `attributes` always holds a value: the default cannot be told from a 7 the user
  // typed.
  bool attributesGiven = false;
  bool wait = false;
};

// The name as UEFI holds it: UTF-16, from the argument's UTF-8.
std::u16string NameOf(const VarOptions &options) {
  const std::optional<std::u16string> name = Utf8ToUtf16(options.name);
  if (!name) throw UsageError(options.name + ": a variable name must be UTF-8 text without NUL characters");
  return *name;
}

// The error_code overload reports a path that cannot be examined as absent instead of throwing.
bool StoreExists(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// show and list read a store that must be there; set may start a new one.
VariableStore LoadStore(const std::string &path, bool mustExist) {
  if (mustExist && !StoreExists(path)) throw UsageError(path + ": no such store file");
  try {
    return VariableStore::Load(path);
  } catch (const StoreError &e) {
    // Rethrown as UsageError so that an unreadable store ends like any other bad input file, with
    // status 2.
    throw UsageError(e.what());
  }
}

// "NAME: no such variable in STORE (it holds: A, B)" and what the command
// can do about it (`hint`, "" for none).
UsageError NoSuchVariable(const VarOptions &options, const VariableStore &store, const std::string &hint) {
  std::string names;
  for (const Variable &v : store.Variables()) {
    if (names.size() > 150) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + Utf16ToUtf8(v.name);
  }
  return UsageError(options.name + ": no such variable in " + options.store + " (" +
                    (names.empty() ? std::string("it holds none") : "it holds: " + names) + ")" + hint);
}

// `hint`: how the command makes a variable, for a name the store lacks.
EFI_GUID GuidFor(const VarOptions &options, const VariableStore &store, const std::string &hint) {
  if (!options.guid.empty()) {
    auto guid = ParseGuid(options.guid);
    if (!guid) throw UsageError("--guid: expected a GUID like EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9, got " + options.guid);
    return *guid;
  }
  for (const KnownVariable &known : kKnownVariables) {
    if (options.name == known.name) return *known.guid;
  }
  // Otherwise the name must be unique in the store.
  const std::u16string name = NameOf(options);
  std::optional<EFI_GUID> found;
  for (const Variable &v : store.Variables()) {
    if (v.name != name) continue;
    if (found) throw UsageError(options.name + ": several variables have this name; give --guid");
    found = v.guid;
  }
  if (!found) throw NoSuchVariable(options, store, hint);
  return *found;
}


int SetVariableBytes(const VarOptions &options, const ToolOptions &tool) {
  // Held from the reading to the writing: no other run's update is lost.
  StoreFile file(options.store);
  VariableStore store;
  try {
    file.Lock(options.wait);
    store = file.Load();
  } catch (const StoreError &e) {
    throw UsageError(e.what());
  } catch (const StoreBusy &e) {
    throw UsageError(std::string(e.what()) + " (--wait waits for it)");
  }
  const bool newStore = !StoreExists(file.Target());
  const EFI_GUID guid = GuidFor(options, store, "; give --guid and --create SIZE to make it");
  const std::u16string name = NameOf(options);
  Variable *variable = store.Find(name, guid);
  Variable created;
  if (variable != nullptr && options.create) {
    throw UsageError(fmt::format("--create {}: {} exists already ({} bytes); --create only makes an absent variable, "
                                 "leave it out to change the bytes",
                                 *options.create, options.name, variable->data.size()));
  }
  if (variable != nullptr && options.attributesGiven) {
    throw UsageError(fmt::format("--attributes {}: {} exists already with attributes {}; --attributes applies only "
                                 "to a variable made by --create",
                                 options.attributes, options.name, HexString(variable->attributes)));
  }
  if (variable == nullptr) {
    if (!options.create) {
      throw UsageError(options.name + ": no such variable in " + options.store + "; give --create SIZE to make it");
    }
    created.name = name;
    created.guid = guid;
    created.attributes = options.attributes;
    created.data.assign(*options.create, 0);
    variable = &created;
  }
  // Every assignment is checked before anything is changed.
  std::vector<std::pair<size_t, std::vector<uint8_t>>> writes;
  for (const std::string &assignment : options.assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
      throw UsageError(assignment + ": expected OFFSET=0xNN or OFFSET=hex:BYTES");
    }
    const uint64_t offset =
        NumberArgument(std::string_view(assignment).substr(0, equals), assignment + " (offset)", 0,
                       VariableStore::kMaxDataSize - 1);
    const std::string value = assignment.substr(equals + 1);
    std::vector<uint8_t> bytes;
    if (value.rfind("hex:", 0) == 0) {
      auto parsed = ParseHexBytes(value.substr(4));
      if (!parsed || parsed->empty()) throw UsageError(assignment + ": expected hex digits, two per byte, after hex:");
      bytes = *parsed;
    } else {
      bytes.push_back(uint8_t(NumberArgument(value, assignment + " (value)", 0, 0xFF)));
    }
    if (offset + bytes.size() > variable->data.size()) {
      throw UsageError(assignment + ": past the end of " + options.name + " (" +
                       std::to_string(variable->data.size()) + " bytes)");
    }
    writes.emplace_back(size_t(offset), std::move(bytes));
  }
  std::vector<std::string> changes;
  for (const auto &[offset, bytes] : writes) {
    for (size_t i = 0; i < bytes.size(); i++) {
      changes.push_back(fmt::format("{} {}: {} -> {}", options.name, HexString(offset + i),
                                    HexString(variable->data[offset + i]), HexString(bytes[i])));
      variable->data[offset + i] = bytes[i];
    }
  }
  if (variable == &created) store.Put(created);
  // Written first: what is printed has been saved (a failure is exit status 14).
  file.ReplaceIfChanged(store);
  if (newStore) Note(tool, options.store + ": no such store file; made a new one");
  if (!tool.quiet) {
    for (const std::string &change : changes) fmt::print("{}\n", change);
  }
  return 0;
}

int ShowVariable(const VarOptions &options) {
  VariableStore store = LoadStore(options.store, true);
  const EFI_GUID guid = GuidFor(options, store, "");
  const Variable *variable = store.Find(NameOf(options), guid);
  if (variable == nullptr) throw NoSuchVariable(options, store, "");
  size_t first = 0, count = variable->data.size();
  if (!options.range.empty()) {
    const size_t colon = options.range.find(':');
    const std::string_view range = options.range;
    first = size_t(NumberArgument(range.substr(0, colon), "--range " + options.range + " (offset)", 0,
                                  VariableStore::kMaxDataSize - 1));
    count = colon == std::string::npos ? 1
                                       : size_t(NumberArgument(range.substr(colon + 1), "--range " + options.range +
                                                                                            " (length)",
                                                               1, VariableStore::kMaxDataSize));
    if (first + count > variable->data.size()) {
      throw UsageError("--range " + options.range + ": past the end of " + options.name + " (" +
                       std::to_string(variable->data.size()) + " bytes)");
    }
  }
  fmt::print("{} {{{}}} attributes {}, {} bytes\n", options.name, GuidString(guid), HexString(variable->attributes),
             variable->data.size());
  // A hex dump: the offset column padded so that the bytes line up.
  for (size_t line = first; line < first + count; line += kBytesPerLine) {
    const size_t end = std::min(first + count, line + kBytesPerLine);
    fmt::print("{:#06x}: {:02x}\n", line, fmt::join(variable->data.begin() + line, variable->data.begin() + end, " "));
  }
  return 0;
}

int ListVariables(const VarOptions &options) {
  VariableStore store = LoadStore(options.store, true);
  for (const Variable &v : store.Variables()) {
    // Doubled braces print as literal ones, so the GUID appears in braces; names shorter than 20
    // characters are padded to line up the column.
    fmt::print("{:<20} {{{}}} attributes {}, {} bytes\n", Utf16ToUtf8(v.name), GuidString(v.guid),
               HexString(v.attributes), v.data.size());
  }
  for (const StoredToken &t : store.Tokens()) {
    fmt::print("token {} scope {}: {} ({}-bit)\n", HexString(t.token), t.scope, HexString(t.value), t.width);
  }
  return 0;
}

}  // namespace

void AddVarCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run) {
  CLI::App *var = app.add_subcommand("var", "Set or show the bytes of a stored variable");
  // `dxesim var` alone is refused: exactly one of set, show and list has to follow.
  var->require_subcommand(1);
  // The subcommands can share this object because only one of them is accepted per command line.
  // The callbacks hold it too, which keeps it alive until `run` is called.
  auto options = std::make_shared<VarOptions>();

  CLI::App *set = var->add_subcommand(
      "set", "Set bytes of a variable, e.g. `dxesim var set --store F Setup 0xF89=0x01` (a setup change)");
  set->add_option("--store", options->store, "store file (JSON)")
      ->type_name("FILE")
      ->required();
  set->add_option("name", options->name, "variable name (Setup and KivSetupSSP need no --guid)")->required();
  set->add_option("assignments", options->assignments, "OFFSET=0xNN (one byte) or OFFSET=hex:BYTES")->required();
  set->add_option("--guid", options->guid, "vendor GUID");
  // The range starts at 1, so an empty variable cannot be made this way.
  set->add_option("--create", options->create,
                  "make the absent variable with SIZE zero bytes (refused when it exists)")
      ->type_name("SIZE")
      ->transform(NumberIn(1, VariableStore::kMaxDataSize));
  set->add_option("--attributes", options->attributes, "attributes of a variable made by --create (default 7)")
      ->type_name("BITS")
      ->transform(NumberIn(0, VariableStore::kAttributeMask));
  set->add_flag("--wait", options->wait, "wait while another process uses the store (default: exit with status 2)");
  set->callback([&run, &tool, set, options] {
    // Whether the option was given is known only after parsing, so the count is read in the
    // callback and not at registration.
    options->attributesGiven = set->count("--attributes") > 0;
    run = [&tool, options] { return SetVariableBytes(*options, tool); };
  });

  CLI::App *show = var->add_subcommand("show", "Hex dump of a variable, or of a byte range of it");
  show->add_option("--store", options->store, "store file (JSON)")
      ->type_name("FILE")
      ->required();
  show->add_option("name", options->name, "variable name")->required();
  show->add_option("--guid", options->guid, "vendor GUID");
  show->add_option("--range", options->range, "OFFSET or OFFSET:LENGTH");
  show->callback([&run, options] { run = [options] { return ShowVariable(*options); }; });

  CLI::App *list = var->add_subcommand("list", "List the store's variables and tokens");
  list->add_option("--store", options->store, "store file (JSON)")
      ->type_name("FILE")
      ->required();
  list->callback([&run, options] { run = [options] { return ListVariables(*options); }; });
}

}  // namespace dxesim::tool
