// Every scenario key, one row each. To add one: write its parser beside the
// device or module it configures, declare it here, add its row. The order of
// the rows is the order in which components are installed into a boot and in
// which modules' hooks run at each point of the boot.
#include "sim/runner/ModuleRegistry.h"

namespace dxesim {

Installer ParseFaults(const nlohmann::json *section, const std::string &path);
Installer ParseResetSystemReturns(const nlohmann::json *section, const std::string &path);
Installer ParsePool(const nlohmann::json *section, const std::string &path);
Installer ParseMmioConfigMsr(const nlohmann::json *section, const std::string &path);
Installer ParseMachinePstate(const nlohmann::json *section, const std::string &path);
Installer ParseMachineDevices(const nlohmann::json *section, const std::string &path);
Installer ParseMachineMsrs(const nlohmann::json *section, const std::string &path);
Installer ParseMachineRegisters(const nlohmann::json *section, const std::string &path);
Installer ParseMachineTsc(const nlohmann::json *section, const std::string &path);
Installer ParseMachineHangPauses(const nlohmann::json *section, const std::string &path);
Installer ParseMachineWatchdog(const nlohmann::json *section, const std::string &path);
Installer ParseDebuggerAnswer(const nlohmann::json *section, const std::string &path);
Installer ParsePostCodeDisplay(const nlohmann::json *section, const std::string &path);
Installer ParseModuleSettings(const nlohmann::json *section, const std::string &path);
Installer ParseResetControl(const nlohmann::json *section, const std::string &path);
Installer ParsePmRegisters(const nlohmann::json *section, const std::string &path);
Installer ParseTriggerProtocol(const nlohmann::json *section, const std::string &path);
Installer ParseTokenService(const nlohmann::json *section, const std::string &path);
Installer ParseHobsSection(const nlohmann::json *section, const std::string &path);
Installer ParseHobListNoEnd(const nlohmann::json *section, const std::string &path);
Installer ParseHobListInConfigTable(const nlohmann::json *section, const std::string &path);
Installer ParseSharedHeapListSection(const nlohmann::json *section, const std::string &path);
Installer ParseUart(const nlohmann::json *section, const std::string &path);
Installer ParseDebugger(const nlohmann::json *section, const std::string &path);
Installer ParsePcdDatabase(const nlohmann::json *section, const std::string &path);
Installer ParseSmmCommunication(const nlohmann::json *section, const std::string &path);
Installer ParseS3Table(const nlohmann::json *section, const std::string &path);
Installer ParseReadyToLock(const nlohmann::json *section, const std::string &path);
Installer ParseReadyToBoot(const nlohmann::json *section, const std::string &path);

namespace {
constexpr ScenarioComponent kComponents[] = {
    {"faults", ParseFaults},
    {"reset_system_returns", ParseResetSystemReturns},
    {"pool", ParsePool},
    // Where the devices sit, before any device is placed.
    {"machine.devices", ParseMachineDevices},
    {"mmio_config_msr", ParseMmioConfigMsr},
    {"machine.pstate", ParseMachinePstate},
    {"machine.msrs", ParseMachineMsrs},
    {"machine.registers", ParseMachineRegisters},
    {"machine.tsc", ParseMachineTsc},
    {"machine.hang_pauses", ParseMachineHangPauses},
    {"machine.watchdog_ms", ParseMachineWatchdog},
    {"machine.debugger_answer", ParseDebuggerAnswer},
    // The HOB list before the components that append HOBs to it.
    {"hobs", ParseHobsSection},
    {"hob_list_no_end", ParseHobListNoEnd},
    {"hob_list_in_config_table", ParseHobListInConfigTable},
    {"shared_heap_list", ParseSharedHeapListSection},
    {"settings", ParseModuleSettings, kWritesImageVariables},
    {"uart", ParseUart},
    {"debugger", ParseDebugger},
    {"reset_control", ParseResetControl},
    {"post_code_display", ParsePostCodeDisplay},
    {"pm_registers", ParsePmRegisters},
    {"pcd", ParsePcdDatabase},
    {"smm_communication", ParseSmmCommunication},
    {"s3_table", ParseS3Table},
    {"token_service", ParseTokenService},
    {"trigger_protocol", ParseTriggerProtocol},
    // Ready To Lock after the trigger; Ready To Boot last, late in the boot.
    {"ready_to_lock", ParseReadyToLock},
    {"ready_to_boot", ParseReadyToBoot},
};
}  // namespace

std::span<const ScenarioComponent> ScenarioComponents() { return kComponents; }

}  // namespace dxesim
