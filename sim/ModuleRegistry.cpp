// Every scenario key, one row each. To add one: write its parser beside the
// device or module it configures, declare it here, add its row. The order of
// the rows is the order in which components are installed into a boot and in
// which modules' hooks run at each point of the boot.
#include "ModuleRegistry.h"

namespace dxesim {

Installer ParseFaults(const nlohmann::json *section, const std::string &path);
Installer ParseResetSystemReturns(const nlohmann::json *section, const std::string &path);
Installer ParseMmioConfigMsr(const nlohmann::json *section, const std::string &path);
Installer ParseMachinePstate(const nlohmann::json *section, const std::string &path);
Installer ParseMachineMsrs(const nlohmann::json *section, const std::string &path);
Installer ParseMachineRegisters(const nlohmann::json *section, const std::string &path);
Installer ParseMachineTsc(const nlohmann::json *section, const std::string &path);
Installer ParseMachineHangPauses(const nlohmann::json *section, const std::string &path);
Installer ParseDebuggerAnswer(const nlohmann::json *section, const std::string &path);
Installer ParsePostCodeDisplay(const nlohmann::json *section, const std::string &path);
Installer ParseModuleSettings(const nlohmann::json *section, const std::string &path);
Installer ParseResetControl(const nlohmann::json *section, const std::string &path);
Installer ParsePmRegisters(const nlohmann::json *section, const std::string &path);
Installer ParseTriggerProtocol(const nlohmann::json *section, const std::string &path);
Installer ParseTokenService(const nlohmann::json *section, const std::string &path);

namespace {
constexpr ScenarioComponent kComponents[] = {
    {"faults", ParseFaults},
    {"reset_system_returns", ParseResetSystemReturns},
    {"mmio_config_msr", ParseMmioConfigMsr},
    {"machine.pstate", ParseMachinePstate},
    {"machine.msrs", ParseMachineMsrs},
    {"machine.registers", ParseMachineRegisters},
    {"machine.tsc", ParseMachineTsc},
    {"machine.hang_pauses", ParseMachineHangPauses},
    {"machine.debugger_answer", ParseDebuggerAnswer},
    {"settings", ParseModuleSettings},
    {"reset_control", ParseResetControl},
    {"post_code_display", ParsePostCodeDisplay},
    {"pm_registers", ParsePmRegisters},
    {"token_service", ParseTokenService},
    {"trigger_protocol", ParseTriggerProtocol},
};
}  // namespace

std::span<const ScenarioComponent> ScenarioComponents() { return kComponents; }

}  // namespace dxesim
