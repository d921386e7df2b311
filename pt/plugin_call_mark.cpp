#include "pt/plugin_call_mark.h"

namespace pt {

__thread PluginCallMark currentPluginCall;

}  // namespace pt
