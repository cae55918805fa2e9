// datagram_fuzzer: xPL datagrams into the gateway daemon.
//
// Each input is one datagram, or several separated by a line "~~~~" (the
// line feed before it stays with the datagram before). They go one after
// the other through the listening socket into the library's receive
// handler: parsing, the hub-echo test, the raw and message listeners, the
// service router (own messages, discovery, filters, groups, targets) and
// the gateway's listeners for hvac.basic, hvac.request, osd.basic and
// config.*. Then the gateway runs on until its timers are done (written
// lines, confirmations, a reload after a new configuration) and is put back
// to the loaded demo house for the next input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gateway_fixture.h"

namespace {

constexpr char kSeparator[] = "\n~~~~\n";
constexpr size_t kSeparatorLength = sizeof kSeparator - 1;
constexpr int kMaxDatagrams = 16;
constexpr int kSettleTicks = 200;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzgw::start({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* const end = data + size;
  for (int count = 0; count < kMaxDatagrams; count++) {
    const uint8_t* cut = static_cast<const uint8_t*>(
        memmem(data, static_cast<size_t>(end - data), kSeparator, kSeparatorLength));
    const uint8_t* last = cut != nullptr ? cut + 1 : end;
    fuzzgw::deliverDatagram(data, static_cast<size_t>(last - data));
    if (cut == nullptr) break;
    data = cut + kSeparatorLength;
  }
  fuzzgw::settle(kSettleTicks);
  fuzzgw::reset();
  return 0;
}
