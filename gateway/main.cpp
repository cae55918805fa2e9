// razizeded-ive: the thermostat bus to xPL gateway daemon.
#include "gateway.h"

int main(int argc, char** argv) {
  return gatewayMain(argc, argv);
}
