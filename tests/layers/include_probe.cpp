// Built in one layer's place: includes the header VORN_PROBE_HEADER names.
#include VORN_PROBE_HEADER
