#pragma once
// The fixed feedback texts of the feedback screen and the turn-off dialog. Members never leave
// the UI: the display text is what the lists show and what is sent.
#include <array>

#include <QStringList>

namespace vader::ui {

enum class PositiveFeedbackType { EasyToUse, CustomerEngagement, Confidence, KPI, Testing };

enum class NegativeFeedbackType {
  CCHA,
  NotUnderstand,
  Robot,
  ACHC,
  Lag,
  Echo,
  AppFreeze,
  AppLaunch,
  Deactivate,
  VoiceCutting,
  BackgroundNoiseExists,
  Testing,
};

// Declaration order is display order.
inline constexpr std::array<PositiveFeedbackType, 5> kPositiveFeedbackTypes{
    PositiveFeedbackType::EasyToUse, PositiveFeedbackType::CustomerEngagement,
    PositiveFeedbackType::Confidence, PositiveFeedbackType::KPI, PositiveFeedbackType::Testing};

inline constexpr std::array<NegativeFeedbackType, 12> kNegativeFeedbackTypes{
    NegativeFeedbackType::CCHA,       NegativeFeedbackType::NotUnderstand,
    NegativeFeedbackType::Robot,      NegativeFeedbackType::ACHC,
    NegativeFeedbackType::Lag,        NegativeFeedbackType::Echo,
    NegativeFeedbackType::AppFreeze,  NegativeFeedbackType::AppLaunch,
    NegativeFeedbackType::Deactivate, NegativeFeedbackType::VoiceCutting,
    NegativeFeedbackType::BackgroundNoiseExists, NegativeFeedbackType::Testing};

const char* displayText(PositiveFeedbackType type);
const char* displayText(NegativeFeedbackType type);

// The display texts in order; withoutBackgroundNoise leaves out "Background noise exists"
// (accent translation agents do not get it on the feedback screen).
QStringList positiveFeedbackTexts();
QStringList negativeFeedbackTexts(bool withoutBackgroundNoise = false);

}  // namespace vader::ui
