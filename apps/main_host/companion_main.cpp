// VaderWidget, VaderToastWindow and VaderPersonalisation: the same runner without the SDK.
#include "apps/main_host/host_window.h"

int main(int argc, char** argv) {
  return vader::host::RunHost(vader::host::HostKind::VADER_COMPANION_KIND, argc, argv);
}
