// Built in one layer's place and linked with the layers below it: calls the
// function of the contract VORN_PROBE_CALL names.
#include <vorn/vorn.hpp>

void vorn_layer_probe();
void vorn_layer_probe() { (void)VORN_PROBE_CALL; }
