// vader_app: the main window hosting the UI code, bridged to the SDK.
#include "apps/main_host/host_window.h"
#include "apps/main_host/sdk_factory.h"

int main(int argc, char** argv) {
  return vader::host::RunHost(vader::host::HostKind::kMainApp, argc, argv, vader::host::RealSdkFactory());
}
