"""The firmware files this project puts into a firmware volume: each one's
file GUID, user-interface name and dependency expression.

SetupMirrorDxe is what an integrator ships. The Kit* modules are the guest
kit's roles as a platform's own DXE drivers (image/guest/), ordered by their
dependency expressions around the driver as a platform would order them.
docs/integration.md says why each expression is what it is.
"""

# Protocols the DXE core and the platform install, by the names firmware gives them.
VARIABLE_ARCH_PROTOCOL = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
VARIABLE_WRITE_ARCH_PROTOCOL = "6441F818-6362-4E44-B570-7DBA31DD2453"
RESET_ARCH_PROTOCOL = "27CFAC88-46CC-11D4-9A38-0090273FC14D"
PCD_PROTOCOL = "11B34006-D85B-4D0A-A290-D5A571310EF7"

DRIVER_NAME = "SetupMirrorDxe"
DRIVER_FILE_GUID = "AD9D3D90-480E-4D83-8898-E230F1FC12F7"
# At its entry point the driver reads Setup and KivSetupSSP and may write the
# mirror (the variable protocols), may reset the platform when the special
# option changed (the reset protocol), and its resume-script constructor
# finds or publishes the shared private data through the PCD protocol, without
# which it creates nothing.
DRIVER_DEPEX = [("PUSH", VARIABLE_ARCH_PROTOCOL), ("PUSH", VARIABLE_WRITE_ARCH_PROTOCOL), ("AND",),
                ("PUSH", RESET_ARCH_PROTOCOL), ("AND",), ("PUSH", PCD_PROTOCOL), ("AND",), ("END",)]

ALWAYS = [("TRUE",), ("END",)]

# Each kit module: file GUID and dependency expression, in the order the DXE
# core dispatches them around the driver.
KIT_MODULES = {
    # Sees every protocol and image arrive, and holds the driver for the debugger.
    "KitWatchDxe": ("22AAFE8B-086E-410E-A2CB-AF80A1D22446", ALWAYS),
    "KitConfigTokenDxe": ("FF22A65C-0A08-446C-A309-7F28EB3924A2", ALWAYS),
    "KitSmmCommunicationDxe": ("669605E9-0E29-40D4-9836-782CB274CF41", ALWAYS),
    # Right before the driver, once its expression holds: the setup variables
    # are in the store and tokens 575 and 576 answered when its entry runs.
    "KitSeedDxe": ("E0328CC0-0FB2-4D6F-A78D-516E45863687", [("BEFORE", DRIVER_FILE_GUID), ("END",)]),
    "KitPcdDxe": ("C4050A79-BF80-43EE-8F1D-9610F8E0DF51", [("BEFORE", DRIVER_FILE_GUID), ("END",)]),
    # The other library module: it hangs its table on the private data the
    # driver's constructor published.
    "KitResumeScriptDxe": ("CF531360-17D0-4696-9810-95DC5324CC0C", [("AFTER", DRIVER_FILE_GUID), ("END",)]),
    "KitTriggerDxe": ("E0AA6CBC-497C-4D77-93E6-F21BD3E24DAF", [("AFTER", "CF531360-17D0-4696-9810-95DC5324CC0C"),
                                                             ("END",)]),
}

# A protocol that no module installs: a driver waiting for it is never dispatched.
NEVER_INSTALLED_PROTOCOL = "2E5627FA-0177-4BB6-9CBC-516F1B961E86"


def module(name):
    """(file GUID, dependency expression) of a module named above."""
    if name == DRIVER_NAME:
        return DRIVER_FILE_GUID, DRIVER_DEPEX
    if name in KIT_MODULES:
        return KIT_MODULES[name]
    raise KeyError(f"no firmware module {name!r}: expected {DRIVER_NAME} or one of {', '.join(KIT_MODULES)}")
