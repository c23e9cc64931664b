// What libcfbdm-sim.so shows to stand-in drivers, tools and tests; the rest stays hidden.
#pragma once

#define CFBDM_SIM_API __attribute__((visibility("default")))
