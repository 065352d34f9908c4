#pragma once
// A read-only drop-down with a label floating on its outline and a hint while nothing is
// chosen; the list opens a few pixels below the field. Entries are texts (value = label).
// UI thread only.
#include <functional>

#include <QComboBox>
#include <QStringList>
#include <QWidget>

namespace vader::ui {

class DropDownField : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kListGap = 4;

  DropDownField(const QString& label, const QString& hint, int listHeight, QWidget* parent = nullptr);

  // Replaces the entries and shows selected (none when empty or not an entry); calls nothing.
  void setEntries(const QStringList& entries, const QString& selected = {});
  QStringList entries() const;
  // "" while nothing is chosen.
  QString selected() const;
  QString label() const { return label_; }
  QString hint() const { return hint_; }
  QComboBox* comboBox() const { return combo_; }

  // The agent chose an entry.
  std::function<void(const QString&)> onSelected;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QString label_;
  QString hint_;
  QComboBox* combo_;
};

}  // namespace vader::ui
