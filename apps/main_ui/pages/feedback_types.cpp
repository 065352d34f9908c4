/*
 * Supplies the wording of the feedback choices and builds the lists shown to the agent. The list
 * functions walk the arrays from the header and call displayText() for each member, so the order
 * comes from the arrays and the switches hold just the texts. A new member needs both a case here
 * and an array entry to show up properly.
 */
#include "apps/main_ui/pages/feedback_types.h"

namespace vader::ui {

const char* displayText(PositiveFeedbackType type) {
  switch (type) {
    case PositiveFeedbackType::EasyToUse: return "Vader is easy to use";
    case PositiveFeedbackType::CustomerEngagement: return "Improved my customer engagement";
    case PositiveFeedbackType::Confidence: return "Increased my confidence while talking";
    case PositiveFeedbackType::KPI: return "Vader has improved my KPIs";
    case PositiveFeedbackType::Testing: return "Testing Ongoing";
  }
  // Reached only by a value that is no listed member, such as one cast from a number. Without a
  // default label the compiler can warn when a new member has no case.
  return "";
}

const char* displayText(NegativeFeedbackType type) {
  switch (type) {
    case NegativeFeedbackType::CCHA: return "Customer could not hear me";
    case NegativeFeedbackType::NotUnderstand: return "Customer could not understand me";
    case NegativeFeedbackType::Robot: return "Customer asked if I was a robot";
    case NegativeFeedbackType::ACHC: return "I could not hear the Customer";
    case NegativeFeedbackType::Lag: return "There was lag during the call";
    case NegativeFeedbackType::Echo: return "There was echo during the call";
    case NegativeFeedbackType::AppFreeze: return "Vader app froze or crashed";
    case NegativeFeedbackType::AppLaunch: return "Trouble launching Vader app";
    case NegativeFeedbackType::Deactivate: return "Vader activation key gets deactivated";
    case NegativeFeedbackType::VoiceCutting: return "Voice Cutting";
    case NegativeFeedbackType::BackgroundNoiseExists: return "Background noise exists";
    case NegativeFeedbackType::Testing: return "Testing Ongoing";
  }
  return "";
}

QStringList positiveFeedbackTexts() {
  QStringList out;
  for (PositiveFeedbackType t : kPositiveFeedbackTypes) out << QString::fromUtf8(displayText(t));
  return out;
}

QStringList negativeFeedbackTexts(bool withoutBackgroundNoise) {
  QStringList out;
  for (NegativeFeedbackType t : kNegativeFeedbackTypes) {
    // Drops this one entry and keeps the order of the others: 11 texts instead of 12.
    if (withoutBackgroundNoise && t == NegativeFeedbackType::BackgroundNoiseExists) continue;
    out << QString::fromUtf8(displayText(t));
  }
  return out;
}

}  // namespace vader::ui
