#include "engine/network/net.h"

namespace hotword {

Net* NetCreate(const NetParams*, Net*, Arena*, const uint8_t*) { return nullptr; }
int NetAllocLayers(Net*, Arena*) { return 0; }
NetState* NetStateCreate(const Net*, Arena*) { return nullptr; }
int NetStateAlloc(NetState*, Arena*) { return 0; }
void NetStateReset(NetState*) {}
uint32_t NetOutputCount(const Net* net) { return net->layers[net->layer_count - 1].out_size; }
uint32_t NetInputSize(const Net* net) { return net->layers[0].in_size; }
uint32_t NetOutputDivisor(const Net* net) { return net->layers[net->layer_count - 1].divisor; }
void NetForwardFirstLayer(const int16_t*, const LayerSpec*, uint16_t, int8_t*) {}
void NetForward(const int16_t*, const Net*, NetState*) {}

}  // namespace hotword
