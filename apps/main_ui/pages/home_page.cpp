/*
 * Shows the audio controls and notices and keeps them in line with the synthesis, audio device and
 * voice personalisation models. A change in one of these runs HomePage::refresh(), which sets
 * visibility, texts and colours again and also refreshes both device pickers, since a DevicePicker
 * does not listen to its model itself. The agent's choices of device and voice go straight into
 * the models. Each refresh also makes sure a window size check is queued on the loop. The toggles
 * and two of the notices are built by functions in ctx.pages, which may be empty.
 */
#include "apps/main_ui/pages/home_page.h"
#include "apps/main_ui/pages/page_parts.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/utils/window_facility.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/shell_widgets.h"

namespace vader::ui {
namespace {

using vader_api::GenderVoiceType;
using vader_api::ProductType;

constexpr int kPickerWidth = kWindowWidth - 42;
constexpr qreal kCardRadius = 12;
const QColor kCaption(255, 255, 255, 153);
const QColor kCard(255, 255, 255, 0x18);
const QColor kCardDimmed(255, 255, 255, 0x10);
// fromRgba() reads the number as alpha, red, green, blue, so the leading FF means fully opaque.
// The badge's background in buildBadge() is the same green with an alpha of 0x24.
const QColor kBadgeGreen = QColor::fromRgba(0xFF19CB75);

const QString kAT = QStringLiteral("Vidudo Dovezedived");
const QString kNC = QStringLiteral("Darev Uderazeruved");

QString q(const std::string& s) { return QString::fromStdString(s); }

// top and bottom are corner radii. Cards of a group are stacked 2 px apart; rounding only the top
// of the first and the bottom of the last makes them look like one block. The column layout is set
// here, so callers can add rows through layout().
RoundedCard* card(QWidget* parent, qreal top, qreal bottom) {
  auto* c = new RoundedCard(kCard, top, bottom, parent);
  auto* column = new QVBoxLayout(c);
  column->setContentsMargins(9, 10, 9, 10);
  column->setSpacing(8);
  return c;
}

// The last card of an audio group: the centred device picker of its direction.
RoundedCard* deviceCard(QWidget* parent, AudioDevicesModel& devices, bool isMic, DevicePicker*& picker) {
  auto* c = card(parent, 0, kCardRadius);
  c->layout()->setContentsMargins(0, 4, 0, 4);
  // Written through the reference, so the caller's micPicker_ or playbackPicker_ is set before the
  // page's first refresh() uses it. The card is the picker's parent and deletes it.
  picker = new DevicePicker(devices, isMic, c);
  c->layout()->addWidget(picker);
  c->layout()->setAlignment(picker, Qt::AlignHCenter);
  return c;
}

}  // namespace

// ---- device picker -------------------------------------------------------------------------

DevicePicker::DevicePicker(AudioDevicesModel& devices, bool isMic, QWidget* parent)
    : QWidget(parent), devices_(devices), isMic_(isMic) {
  setObjectName(isMic ? QStringLiteral("micPicker") : QStringLiteral("playbackPicker"));
  setFixedWidth(kPickerWidth);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new SvgPicture(isMic ? QStringLiteral("assets/icons/home_mic.svg")
                                      : QStringLiteral("assets/icons/home_speaker.svg"),
                                20, 0, this));
  combo_ = new QComboBox(this);
  combo_->setEditable(false);
  combo_->setFont(uiFont(14));
  combo_->setFixedHeight(40);
  // The width hint comes from a minimum of 8 characters and not from the longest entry, so a long
  // device name cannot widen the row.
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo_->setMinimumContentsLength(8);
  combo_->setStyleSheet(QStringLiteral(
      "QComboBox { background: transparent; color: #FFFFFF; border: none; padding-left: 2px; }"
      "QComboBox::drop-down { border: none; width: 28px; }"
      "QComboBox::down-arrow { image: url(:/assets/icons/home_arrow_down.svg); width: 20px; height: 20px; }"
      "QComboBox::down-arrow:on { image: url(:/assets/icons/home_arrow_up.svg); }"
      "QComboBox QAbstractItemView { background: #262626; color: #FFFFFF; border: 1px solid #4D4D4D;"
      " selection-background-color: #3A3A3A; outline: none; }"));
  combo_->view()->setTextElideMode(Qt::ElideRight);
  // The open list is at most 120 px high; it scrolls beyond.
  combo_->view()->setMaximumHeight(kListHeight);
  // The view sits inside a popup container of its own, which needs the same limit; otherwise the
  // frame could grow taller than the list in it.
  if (QWidget* container = combo_->view()->parentWidget()) container->setMaximumHeight(kListHeight);
  row->addWidget(combo_, 1);
  // Only the agent's own choice (activated), never a re-population, selects a device.
  connect(combo_, &QComboBox::activated, this, &DevicePicker::onActivated);
  refresh();
}

QString DevicePicker::shownText() const {
  // With no current entry the placeholder stands in; refresh() fills it with the name the model
  // has as selected.
  return combo_->currentIndex() >= 0 ? combo_->currentText() : combo_->placeholderText();
}

// Reads the id and name pairs from the model and rebuilds the entries only if they differ from
// shown_, order included. Selection, placeholder and tooltips are set on each call, because they
// can change while the list stays the same.
void DevicePicker::refresh() {
  std::vector<std::pair<std::string, std::string>> now;
  for (size_t i = 0; i < devices_.length(isMic_); ++i) {
    const auto& d = devices_.item(isMic_, i);
    now.emplace_back(d.deviceUid, d.deviceName);
  }
  // Emptying, filling and selecting below all move the current index; the blocker keeps the combo
  // box from announcing these steps.
  const QSignalBlocker block(combo_);
  if (now != shown_) {
    combo_->clear();
    const QFontMetrics metrics(combo_->font());
    // The width left for the text: left margin 8, icon 20, gap 8, arrow 28 and 12 to spare take 76
    // px off kPickerWidth.
    const int textWidth = kPickerWidth - 8 - 20 - 8 - 28 - 12;
    for (const auto& [id, name] : now) {
      // The entry shows the shortened name and carries the id as its data, which findData()
      // searches below. The full name stays available as the entry's tooltip.
      combo_->addItem(metrics.elidedText(q(name), Qt::ElideRight, textWidth), q(id));
      combo_->setItemData(combo_->count() - 1, q(name), Qt::ToolTipRole);
    }
    shown_ = std::move(now);
  }
  const DeviceId selected = devices_.selDeviceId(isMic_);
  // An id that is not in the list makes findData() return -1, the same as no selected device. Both
  // leave the combo box without a current entry, so the placeholder shows.
  combo_->setCurrentIndex(selected ? combo_->findData(q(*selected)) : -1);
  // With nothing to pick the picker shows the model's selected name.
  const QString name = q(devices_.selDeviceName(isMic_));
  combo_->setPlaceholderText(name);
  setToolTip(name);
  combo_->setToolTip(name);
}

void DevicePicker::onActivated(int index) {
  // The entries were added in the order of shown_, so the index fits both. Anything outside the
  // list is ignored.
  if (index < 0 || index >= static_cast<int>(shown_.size())) return;
  const std::string& id = shown_[static_cast<size_t>(index)].first;
  const DeviceId selected = devices_.selDeviceId(isMic_);
  // The combo box emits activated even when the current entry is picked again; that must not
  // select the same device a second time.
  if (selected && *selected == id) return;
  devices_.selectDevice(id, isMic_, true);
}

// ---- home page -----------------------------------------------------------------------------

HomePage::HomePage(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("homePage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(8);

  // Outgoing audio.
  column->addWidget(makeLabel(QStringLiteral("Outgoing Audio"), 14, QFont::Normal, kCaption, this));
  auto* group = new QVBoxLayout;
  group->setSpacing(2);
  group->setContentsMargins(0, 0, 0, 0);

  atCard_ = card(this, kCardRadius, 0);
  atCard_->setObjectName(QStringLiteral("atCard"));
  atCard_->layout()->addWidget(
      toggleRow(makeLabel(kAT, 16, QFont::DemiBold, Qt::white, atCard_), toggle(true, true)));
  badge_ = buildBadge();
  atCard_->layout()->addWidget(badge_);
  voiceSelector_ = new QWidget(atCard_);
  voiceSelector_->setObjectName(QStringLiteral("voiceSelector"));
  auto* voicesRow = new QHBoxLayout(voiceSelector_);
  voicesRow->setContentsMargins(0, 0, 0, 0);
  voicesRow->setSpacing(24);
  voices_ = new QButtonGroup(voiceSelector_);
  const QString radioStyle = QStringLiteral(
      "QRadioButton { color: #FFFFFF; spacing: 8px; }"
      "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px;"
      " border: 2px solid rgba(255,255,255,153); background: transparent; }"
      "QRadioButton::indicator:checked { border: 2px solid #007AFF;"
      " background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5,"
      " stop:0 #007AFF, stop:0.55 #007AFF, stop:0.6 transparent); }"
      // Hovered, pressed and disabled: the same two colours, fainter.
      "QRadioButton::indicator:hover, QRadioButton::indicator:pressed, QRadioButton::indicator:disabled"
      " { border-color: rgba(255,255,255,100); }"
      "QRadioButton::indicator:checked:hover, QRadioButton::indicator:checked:pressed,"
      " QRadioButton::indicator:checked:disabled { border-color: rgba(0,122,255,170);"
      " background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5,"
      " stop:0 rgba(0,122,255,170), stop:0.55 rgba(0,122,255,170), stop:0.6 transparent); }");
  masculine_ = new QRadioButton(QStringLiteral("Masculine"), voiceSelector_);
  feminine_ = new QRadioButton(QStringLiteral("Feminine"), voiceSelector_);
  for (QRadioButton* r : {masculine_, feminine_}) {
    r->setFont(uiFont(16, QFont::DemiBold));
    r->setStyleSheet(radioStyle);
    r->setCursor(Qt::PointingHandCursor);
    voicesRow->addWidget(r);
  }
  voicesRow->addStretch(1);
  // The enum values serve as button ids, so the id from idClicked can be cast straight back to a
  // voice type. A new voice needs a button with its own value.
  voices_->addButton(masculine_, static_cast<int>(GenderVoiceType::kMasculine));
  voices_->addButton(feminine_, static_cast<int>(GenderVoiceType::kFeminine));
  connect(voices_, &QButtonGroup::idClicked, this, [this](int id) {
    ctx_.models.synthesis->setGenderVoiceType(static_cast<GenderVoiceType>(id));
  });
  atCard_->layout()->addWidget(voiceSelector_);
  group->addWidget(atCard_);

  ncCard_ = card(this, 0, 0);
  ncCard_->setObjectName(QStringLiteral("ncCard"));
  ncLabel_ = makeLabel(kNC, 16, QFont::DemiBold, Qt::white, ncCard_);
  ncRow_ = toggleRow(ncLabel_, toggle(true, false));
  ncRow_->setObjectName(QStringLiteral("ncRow"));
  // refresh() casts the row's graphics effect to this type without a check, so the row must keep
  // an opacity effect for as long as the page lives.
  auto* dim = new QGraphicsOpacityEffect(ncRow_);
  dim->setOpacity(1.0);
  ncRow_->setGraphicsEffect(dim);
  ncCard_->layout()->addWidget(ncRow_);
  group->addWidget(ncCard_);

  micCard_ = deviceCard(this, *ctx_.models.audioDevices, true, micPicker_);
  micCard_->setObjectName(QStringLiteral("micCard"));
  group->addWidget(micCard_);
  column->addLayout(group);

  // Incoming audio, only with the ability.
  incoming_ = new QWidget(this);
  incoming_->setObjectName(QStringLiteral("incomingSection"));
  auto* inColumn = new QVBoxLayout(incoming_);
  inColumn->setContentsMargins(0, 0, 0, 0);
  inColumn->setSpacing(8);
  inColumn->addWidget(makeLabel(QStringLiteral("Incoming Audio"), 14, QFont::Normal, kCaption, incoming_));
  auto* inGroup = new QVBoxLayout;
  inGroup->setSpacing(2);
  auto* inCard = card(incoming_, kCardRadius, 0);
  inCard->layout()->addWidget(
      toggleRow(makeLabel(kNC, 16, QFont::DemiBold, Qt::white, inCard), toggle(false, false)));
  inGroup->addWidget(inCard);
  auto* spkCard = deviceCard(incoming_, *ctx_.models.audioDevices, false, playbackPicker_);
  inGroup->addWidget(spkCard);
  inColumn->addLayout(inGroup);
  column->addWidget(incoming_);

  // Notices.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("notificationList"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* list = new QWidget;
  list->setAttribute(Qt::WA_TranslucentBackground);
  list->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* notices = new QVBoxLayout(list);
  notices->setContentsMargins(0, 0, 0, 0);
  notices->setSpacing(8);

  auto* off = new RoundedCard(kRedTint, 8, 8, list);
  off->setObjectName(QStringLiteral("synthOffNotice"));
  auto* offColumn = new QVBoxLayout(off);
  offColumn->setContentsMargins(12, 8, 12, 10);
  offColumn->setSpacing(4);
  offColumn->addWidget(buildWarningHeader(QStringLiteral("Not using Vader!"), 14, QFont::DemiBold, off));
  // Left empty here; refresh() chooses the text, depending on whether the agent may use the
  // toggle.
  offNoticeBody_ = makeLabel(QString(), 14, QFont::Normal, Qt::white, off);
  offNoticeBody_->setWordWrap(true);
  offColumn->addWidget(offNoticeBody_);
  offNotice_ = off;
  notices->addWidget(off);
  // Both the function and its result may be null. The notice is added once, and
  // HomePage::refresh() does not touch it, so it has to handle its own visibility.
  if (ctx_.pages.voicePersonalisationNotif)
    if (QWidget* w = ctx_.pages.voicePersonalisationNotif(ctx_)) notices->addWidget(w);
  if (ctx_.pages.autoUpdateNotif)
    if (QWidget* w = ctx_.pages.autoUpdateNotif(ctx_)) notices->addWidget(w);
  // Takes up the spare height, so a few notices stay at the top instead of spreading over the
  // area.
  notices->addStretch(1);
  // list was created without a parent; the scroll area takes ownership here. The layout is already
  // in place by then, as setWidget() expects.
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll, 1);

  // The three models have different types, so each is cast to the common base to fit one list.
  for (ChangeNotifier* model : {static_cast<ChangeNotifier*>(ctx_.models.synthesis.get()),
                                static_cast<ChangeNotifier*>(ctx_.models.audioDevices.get()),
                                static_cast<ChangeNotifier*>(ctx_.models.voicePersonalisation.get())})
    connect(model, &ChangeNotifier::changed, this, &HomePage::refresh);
  refresh();
}

QWidget* HomePage::toggle(bool isMic, bool isAT) {
  // A missing function or a null result becomes an empty widget, so toggleRow() can add it without
  // a check and the row keeps its shape.
  QWidget* w = ctx_.pages.toggle ? ctx_.pages.toggle(ctx_, isMic, isAT) : nullptr;
  return w ? w : new QWidget;
}

QWidget* HomePage::toggleRow(QLabel* label, QWidget* toggle) {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(4, 0, 0, 0);
  // The stretch of 1 gives the label all the free width, which pushes the toggle to the right
  // edge.
  layout->addWidget(label, 1);
  layout->addWidget(toggle, 0, Qt::AlignVCenter);
  return row;
}

QWidget* HomePage::buildBadge() {
  auto* pill = buildIconPill(QColor(0x19, 0xCB, 0x75, 0x24), 12, QMargins(8, 4, 10, 4),
                             QStringLiteral("assets/icons/home_check_circle.svg"), 14,
                             makeLabel(QStringLiteral("Vader Personalised"), 12, QFont::Medium, kBadgeGreen), this);
  pill->setObjectName(QStringLiteral("personalisedBadge"));
  pill->setToolTip(QStringLiteral("To re-personalise your audio \n experience, go to About page"));
  // The holder's stretch keeps the pill as narrow as its content. The holder is what gets returned
  // and becomes badge_, so hiding it also removes the pill's margins from the card.
  auto* holder = new QWidget(this);
  auto* holderRow = new QHBoxLayout(holder);
  holderRow->setContentsMargins(4, 0, 0, 0);
  holderRow->addWidget(pill);
  holderRow->addStretch(1);
  return holder;
}

bool HomePage::isATAgent() const {
  const auto& prefs = ctx_.models.synthesis->agentPrefs;
  // Without preferences the agent counts as not AT, so the page shows the form without atCard_
  // until they are there.
  return prefs && prefs->productType == ProductType::kAT;
}

int HomePage::targetHeight() const {
  // The tall window needs both: an AT agent, who gets the extra card, and the incoming section.
  // With only one of them the normal height is used.
  return isATAgent() && ctx_.models.synthesis->_isIncomingSynthAbilityEnabled ? kHomeTallHeight
                                                                             : kHomeHeight;
}

void HomePage::refresh() {
  SynthesisModel& synth = *ctx_.models.synthesis;
  AudioDevicesModel& devices = *ctx_.models.audioDevices;
  VoicePersonalisationModel& voice = *ctx_.models.voicePersonalisation;
  const bool at = isATAgent();
  const bool atOn = synth.isATSynthEnabled;

  atCard_->setVisible(at);
  badge_->setVisible(voice.isPersonalised() && voice.shouldShowPersnSuccessLabel());
  // The voice choice needs all four conditions at once; turning synthesis off or losing the last
  // microphone hides it again.
  voiceSelector_->setVisible(at && atOn && synth.isSynthAllowedByDev(true) && devices.isNotEmpty(true));
  {
    // A value other than kFeminine selects the masculine button. The group is exclusive, so
    // checking one clears the other, and the blocker keeps the group from reporting this as a
    // change.
    const QSignalBlocker block(voices_);
    (synth.gender == GenderVoiceType::kFeminine ? feminine_ : masculine_)->setChecked(true);
  }

  // With atCard_ hidden this card is the first of its group and takes over the rounded top
  // corners.
  ncCard_->setRadii(at ? 0 : kCardRadius, 0);
  // Below a visible atCard_, which already bears kAT, the label is kNC. Without that card it is
  // kAT in AT mode and kNC otherwise, so kAT never appears twice.
  ncLabel_->setText(at ? kNC : (Constants::isATMode ? kAT : kNC));
  const bool dimmed = at && atOn;
  ncCard_->setColor(dimmed ? kCardDimmed : kCard);
  static_cast<QGraphicsOpacityEffect*>(ncRow_->graphicsEffect())->setOpacity(dimmed ? 0.5 : 1.0);
  // The attribute also covers the row's children, so clicks do not reach the toggle while the row
  // is dimmed. Its enabled state and its own look stay untouched.
  ncRow_->setAttribute(Qt::WA_TransparentForMouseEvents, dimmed);

  micPicker_->refresh();
  incoming_->setVisible(synth._isIncomingSynthAbilityEnabled);
  playbackPicker_->refresh();

  offNotice_->setVisible(synth.showSynthDisabledWarning());
  offNoticeBody_->setText(synth._isSynthToggleAbilityEnabled
                              ? QStringLiteral("Vader is off right now. Turn it on to improve call "
                                               "quality and experience.")
                              : QStringLiteral("Administrator has disabled Vader"));

  // Several model changes in a row share one queued check, which then works with the latest state.
  // The flag is cleared before checkWindowSize() runs, so a refresh during the resize can queue
  // another check.
  if (!sizeCheckQueued_) {
    sizeCheckQueued_ = true;
    // The page may be deleted before the task runs; the QPointer is null then and the task does
    // nothing.
    ctx_.loop.post([self = QPointer<HomePage>(this)] {
      if (!self) return;
      self->sizeCheckQueued_ = false;
      self->checkWindowSize();
    });
  }
}

void HomePage::checkWindowSize() {
  const int target = targetHeight();
  // lastHeight_ holds the height this page last asked for. While the target stays the same the
  // check ends here, so ordinary refreshes do not keep setting the window size.
  if (target == static_cast<int>(lastHeight_)) return;
  const QSizeF size = ctx_.window.getSize();
  if (static_cast<int>(size.height()) != target) {
    // Stored before setSize(), so a check that runs because of the resize already finds the target
    // handled and does not ask again.
    lastHeight_ = target;
    ctx_.log.info("HomePage: resizing the window", LogMap{{"height", target}});
    ctx_.window.setSize(QSizeF(kWindowWidth, target));
  }
}

}  // namespace vader::ui
