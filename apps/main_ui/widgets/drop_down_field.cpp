/*
 * Paints a labelled outline and lays a combo box of its own inside it, which paints the chosen
 * text or hint and the arrow. A choice made in the list travels out through the combo's activated
 * signal to onSelected; setEntries goes the other way and stays silent. The combo holds the
 * entries and the current index, so the getters read them from there and no second copy can drift.
 */
#include "apps/main_ui/widgets/drop_down_field.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>

#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {
namespace {

constexpr int kLabelOverhang = 8;  // the label sits on the outline's top edge
constexpr int kFieldHeight = 52;

// The field itself: the chosen text or the hint, and an arrow that points up while the list
// is open.
class PickerCombo : public QComboBox {
 public:
  PickerCombo(const QString& hint, int listHeight, QWidget* parent)
      : QComboBox(parent), hint_(hint), listHeight_(listHeight) {
    setEditable(false);
    setFont(uiFont(14));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::ClickFocus);
    QPalette pal = view()->palette();
    pal.setColor(QPalette::Base, QColor(41, 41, 41));
    pal.setColor(QPalette::Window, QColor(41, 41, 41));
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Highlight, QColor(70, 70, 70));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    view()->setPalette(pal);
    view()->setFont(uiFont(14));
    // Long entries are not shortened with dots.
    view()->setTextElideMode(Qt::ElideNone);
  }

  void showPopup() override {
    open_ = true;
    update();
    // The base class places the list its own way, so the geometry below has to be set after this
    // call.
    QComboBox::showPopup();
    // Below the field, as wide as it, at most listHeight tall.
    QWidget* popup = view()->window();
    // If the view sits in the field's own window, setGeometry would move and resize that whole
    // window.
    if (popup == window()) return;
    // The first row's height stands for every row. Five rows of 30 px without margins give 154; a
    // listHeight of 120 then wins and the list scrolls.
    const int rows = view()->sizeHintForRow(0) * count() + 2 * popup->contentsMargins().top() + 4;
    const QPoint below = mapToGlobal(QPoint(0, height() + DropDownField::kListGap));
    popup->setGeometry(below.x(), below.y(), width(), std::min(listHeight_, rows));
  }
  void hidePopup() override {
    QComboBox::hidePopup();
    open_ = false;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool chosen = currentIndex() >= 0;
    p.setFont(font());
    p.setPen(chosen ? QColor(Qt::white) : QColor(255, 255, 255, 0x99));
    const QRect text = rect().adjusted(14, 0, -40, 0);
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, chosen ? currentText() : hint_);
    // The arrow.
    const QPointF c(width() - 22, height() / 2.0);
    QPainterPath arrow;
    // With 3 the ends lie above the middle point and the tip points down; -3 swaps them.
    const double d = open_ ? -3 : 3;
    arrow.moveTo(c.x() - 6, c.y() - d);
    arrow.lineTo(c.x(), c.y() + d);
    arrow.lineTo(c.x() + 6, c.y() - d);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arrow);
  }

 private:
  QString hint_;
  int listHeight_;
  bool open_ = false;
};

}  // namespace

DropDownField::DropDownField(const QString& label, const QString& hint, int listHeight, QWidget* parent)
    : QWidget(parent), label_(label), hint_(hint), combo_(new PickerCombo(hint, listHeight, this)) {
  setFixedHeight(kLabelOverhang + kFieldHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFont(uiFont(12));
  // activated comes from the user's choice, not from setCurrentIndex, and also when the same entry
  // is picked again.
  connect(combo_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && onSelected) onSelected(combo_->itemText(index));
  });
}

void DropDownField::setEntries(const QStringList& entries, const QString& selected) {
  const QSignalBlocker block(combo_);
  // An unchanged list is kept, so a repeated call just moves the selection.
  if (this->entries() != entries) {
    combo_->clear();
    combo_->addItems(entries);
  }
  // addItems on an empty combo selects the first entry, so the index is set afterwards; an unknown
  // text gives -1, which brings the hint back.
  combo_->setCurrentIndex(selected.isEmpty() ? -1 : entries.indexOf(selected));
  combo_->update();
}

QStringList DropDownField::entries() const {
  QStringList out;
  for (int i = 0; i < combo_->count(); ++i) out << combo_->itemText(i);
  return out;
}

QString DropDownField::selected() const { return combo_->currentIndex() >= 0 ? combo_->currentText() : QString(); }

void DropDownField::resizeEvent(QResizeEvent*) {
  combo_->setGeometry(0, kLabelOverhang, width(), kFieldHeight);
}

void DropDownField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm(font());
  // 16 px tall, so its middle lies on the outline's top edge at y = 8; the text gets 4 px on
  // either side.
  const QRect labelRect(12, 0, fm.horizontalAdvance(label_) + 8, 2 * kLabelOverhang);
  // The outline, broken where the label sits on it.
  QRegion clip(rect());
  clip -= labelRect;
  p.setClipRegion(clip);
  p.setPen(QPen(QColor(255, 255, 255, 0x80), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(0.5, kLabelOverhang + 0.5, width() - 1, kFieldHeight - 1), 4, 4);
  // The label lies in the area cut out above and would not be drawn with the clip still on.
  p.setClipping(false);
  p.setPen(QColor(255, 255, 255, 0xB3));
  p.drawText(labelRect, Qt::AlignCenter, label_);
}

}  // namespace vader::ui
