// Scenario files are checked whole and strictly before anything runs.
#include <gtest/gtest.h>

#include "sim/runner/Scenario.h"

namespace dxesim::test {
namespace {

// Feeds scenario texts to Scenario::FromText and checks which it takes and how it complains about
// the rest. Bad texts range from broken JSON through a wrong top-level type to unknown keys and
// values out of range deep inside a list. The error must be a ScenarioError that starts with the
// file name passed in and gives the path of the offending key, such as faults[0].status. No
// platform is created, so the parser alone decides the outcome.
TEST(ScenarioTest, UnknownKeysAndMalformedValuesAreErrorsNamingTheKey) {
  struct Case {
    const char *text;
    const char *mentions;
  } cases[] = {
      {R"({"fault": []})", "key 'fault': unknown key"},
      {R"({"faults": {}})", "key 'faults'"},
      {R"({"faults": [{"service": "GetVariabel", "call": 1, "status": "0x1"}]})", "faults[0].service"},
      {R"({"faults": [{"service": "GetVariable", "call": 0, "status": "0x1"}]})", "faults[0].call"},
      {R"({"faults": [{"service": "GetVariable", "call": 1}]})", "faults[0].status"},
      {R"({"faults": [{"service": "GetVariable", "call": 1, "status": "0xZZ"}]})", "faults[0].status"},
      {R"({"faults": [{"service": "GetVariable", "call": 1, "status": "0x1", "when": 2}]})", "faults[0].when"},
      {R"({"reset_system_returns": "yes"})", "key 'reset_system_returns': expected true or false"},
      {R"({"machine": {"msr": {}}})", "key 'machine.msr': unknown key"},
      {R"({"machine": {"msrs": {"0xC0010058": -1}}})", "machine.msrs.0xC0010058"},
      {R"({"machine": {"registers": {"dr5": 1}}})", "machine.registers.dr5"},
      {R"({"machine": 3})", "key 'machine': expected an object"},
      {R"({"pm_registers": {"0x100": 1}})", "pm_registers.0x100"},
      {R"({"pm_registers": {"0xBB": 256}})", "pm_registers.0xBB"},
      {R"({"trigger_protocol": {"install_at": ["later"]}})", "trigger_protocol.install_at[0]"},
      {R"({"settings": {"DebugPrintEnable": 256}})", "settings.DebugPrintEnable"},
      {R"({"settings": {"DebugPrint": 1}})", "settings.DebugPrint"},
      {R"([1])", "expected an object"},
      {R"({"faults": [)", "not valid JSON"},
  };
  for (const Case &c : cases) {
    try {
      // Returning at all is the failure here, recorded by the next line. An exception of another
      // type is not caught below and fails the test too.
      Scenario::FromText(c.text, "s.json");
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ScenarioError &e) {
      const std::string message = e.what();
      // rfind with position 0 matches at the start alone, so this asks for a prefix and not for
      // the name somewhere in the message.
      EXPECT_EQ(message.rfind("s.json: ", 0), 0u) << message;
      // A substring is enough, so the wording around the key path may change without touching the
      // table.
      EXPECT_NE(message.find(c.mentions), std::string::npos) << c.text << " -> " << message;
    }
  }
}

// The texts cover the empty object, numbers given both as JSON numbers and as 0x text, an empty
// install_at list and the largest 64-bit mask.
TEST(ScenarioTest, WellFormedScenariosAreAccepted) {
  const char *texts[] = {
      "{}",
      R"({"faults": [{"service": "ResetSystem", "call": 1, "status": 0, "boot": 2}], "reset_system_returns": true})",
      R"({"machine": {"msrs": {"0xC0010058": "0x1"}, "tsc": "0x100", "hang_pauses": 10}, "reset_control": {"enabled": false}})",
      R"({"trigger_protocol": {"install_at": []}, "settings": {"DebugPrintEnable": 1, "DebugFilterMask": "0xFFFFFFFFFFFFFFFF"}})",
  };
  for (const char *text : texts) EXPECT_NO_THROW(Scenario::FromText(text)) << text;
}

}  // namespace
}  // namespace dxesim::test
