// dxesim: boots the driver in the platform model.
#include <iostream>

#include "sim/runner/BootRunner.h"
#include "Commands.h"
#include "sim/firmware/VariableStore.h"

int main(int argc, char **argv) {
  using namespace dxesim;
  using namespace dxesim::tool;
  CLI::App app("dxesim: the driver's host platform model");
  app.require_subcommand(1);
  CommandRun run;
  AddBootCommand(app, run);
  AddDemoCommand(app, run);
  AddVarCommand(app, run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << "dxesim: " << e.what() << "\n(run with --help for the options)\n";
    return kExitUsage;
  }
  try {
    return run ? run() : kExitUsage;
  } catch (const UsageError &e) {
    std::cerr << "dxesim: " << e.what() << '\n';
    return kExitUsage;
  } catch (const StoreError &e) {
    std::cerr << "dxesim: " << e.what() << '\n';
    return kExitUsage;
  } catch (const std::exception &e) {
    std::cerr << "dxesim: " << e.what() << '\n';
    return kExitModelFailure;
  }
}
