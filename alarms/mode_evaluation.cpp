#include "alarms/mode_evaluation.h"

namespace korvane {

void EvaluateAnalogueChannels(SMDVDevice&, Json::Value&, const AiChannelMap&) {}

void EvaluateComparisonRules(SMDVDevice&, Json::Value&, const TextMap&, TextMap&, TextMap&) {}

}  // namespace korvane
