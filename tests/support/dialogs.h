#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QStringList>

#include <functional>

// Answers the real modal dialogs of the window under test.
namespace dialogs {

// What a modal dialog showed when it came up.
struct Seen {
    enum Kind { FileDialog, MessageBox, Other };
    Kind kind = Other;
    QString title;
    // A message box's text; a file dialog's proposed file name.
    QString text;
    // A file dialog's folder (absolute) and name filters.
    QString directory;
    QStringList nameFilters;
    // A message box's icon and number of buttons.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = 0;
};

// Answers the application's modal dialogs in the order the answers were queued.
// It watches the application's events for a modal dialog being shown; it
// records what the dialog shows and acts on it from a queued call, once the
// dialog waits for an answer, so that a dialog opened by the answer (a
// confirmation) is answered in turn. It delivers no events of its own in
// between: a run in the window sees only the events the window makes.
// A dialog without a queued answer, or of another kind than expected, is
// recorded as a problem and closed, so that the test fails instead of hanging.
class DialogScript : public QObject
{
public:
    DialogScript();
    ~DialogScript() override;

    // The next dialog is a file dialog: accept it with this absolute path.
    void acceptFile(const QString &path);
    // The next dialog is a file dialog: cancel it.
    void cancelFile();
    // The next dialog is a message box: click this button of it.
    void clickMessage(QMessageBox::StandardButton button = QMessageBox::Ok);

    // Every dialog that came up, in order.
    const QList<Seen> &seen() const { return m_seen; }
    // The texts of the message boxes that came up, in order.
    QStringList messageTexts() const;
    // Empty when every dialog had its answer and every answer was used.
    QString problems() const;

private:
    struct Answer {
        Seen::Kind kind;
        std::function<void(QWidget *)> act;
    };

    bool eventFilter(QObject *watched, QEvent *event) override;
    void answer(QWidget *dialog, const Seen &seen);

    QQueue<Answer> m_answers;
    QList<QPointer<QWidget>> m_handled;
    QList<Seen> m_seen;
    QStringList m_problems;
};

} // namespace dialogs
