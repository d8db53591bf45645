/*
 * Answers a test's modal dialogs from a queue. An application-wide event filter notices each modal
 * window as it is shown, and a zero-delay timer then describes it into a Seen record and passes it
 * to answer. Answer runs the head answer when its kind matches, or else records a problem and
 * closes the dialog. Answers are queued with acceptFile, cancelFile and clickMessage before the
 * step that opens the dialogs; seen, messageTexts and problems are read afterwards.
 */
#include "support/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

namespace dialogs {

namespace {

Seen describe(QWidget *dialog)
{
    Seen seen;
    seen.title = dialog->windowTitle();
    if (auto *fileDialog = qobject_cast<QFileDialog *>(dialog)) {
        seen.kind = Seen::FileDialog;
        seen.directory = fileDialog->directory().absolutePath();
        seen.nameFilters = fileDialog->nameFilters();
        // When the dialog has no child of that name, text stays empty.
        if (auto *nameEdit = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
            seen.text = nameEdit->text();
        }
    } else if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
        seen.kind = Seen::MessageBox;
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttonCount = box->buttons().size();
    }
    return seen;
}

// Seen::Other, and any value not listed, falls back to the plain word "dialog".
QString kindName(Seen::Kind kind)
{
    switch (kind) {
    case Seen::FileDialog:
        return QStringLiteral("file dialog");
    case Seen::MessageBox:
        return QStringLiteral("message box");
    case Seen::Other:
        break;
    }
    return QStringLiteral("dialog");
}

} // namespace

DialogScript::DialogScript()
{
    // Filtering on the application instance routes every object's events through eventFilter. A
    // QCoreApplication must therefore exist before a DialogScript is built.
    QCoreApplication::instance()->installEventFilter(this);
}

DialogScript::~DialogScript()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

void DialogScript::acceptFile(const QString &path)
{
    m_answers.enqueue({Seen::FileDialog, [path](QWidget *dialog) {
                           // This dereferences the name edit unchecked, so it depends on the file
                           // dialog having a child called "fileNameEdit".
                           dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
                           static_cast<QDialog *>(dialog)->accept();
                       }});
}

void DialogScript::cancelFile()
{
    m_answers.enqueue({Seen::FileDialog, [](QWidget *dialog) { static_cast<QDialog *>(dialog)->reject(); }});
}

void DialogScript::clickMessage(QMessageBox::StandardButton button)
{
    m_answers.enqueue(
        {Seen::MessageBox, [this, button](QWidget *dialog) {
             auto *box = static_cast<QMessageBox *>(dialog);
             // button returns null when the box lacks that standard button. The box is then
             // rejected after the problem is recorded, so the test does not wait on it.
             if (QAbstractButton *target = box->button(button)) {
                 target->click();
                 return;
             }
             m_problems.append(
                 QStringLiteral("message box \"%1\" has no button %2").arg(box->text()).arg(button));
             box->reject();
         }});
}

QStringList DialogScript::messageTexts() const
{
    QStringList texts;
    for (const Seen &seen : m_seen) {
        if (seen.kind == Seen::MessageBox) {
            texts.append(seen.text);
        }
    }
    return texts;
}

QString DialogScript::problems() const
{
    QStringList all = m_problems;
    // Each answer still queued stands for a dialog the test expected that never came up.
    for (const Answer &unused : m_answers) {
        all.append(QStringLiteral("no %1 came up for a queued answer").arg(kindName(unused.kind)));
    }
    return all.join(QStringLiteral("; "));
}

bool DialogScript::eventFilter(QObject *watched, QEvent *event)
{
    // Only Show events of widgets matter here. The filter always returns false, so no event is
    // ever swallowed.
    if (event->type() != QEvent::Show || !watched->isWidgetType()) {
        return false;
    }
    auto *dialog = static_cast<QWidget *>(watched);
    // m_handled keeps a dialog that is shown again from being answered twice. Its QPointer entries
    // become null once their dialogs are deleted.
    if (!dialog->isWindow() || !dialog->isModal() || m_handled.contains(dialog)) {
        return false;
    }
    m_handled.append(dialog);
    // Described and answered from a queued call: the dialog's own loop runs
    // it, once the dialog is up and waits.
    QTimer::singleShot(0, dialog, [this, dialog] {
        const Seen seen = describe(dialog);
        m_seen.append(seen);
        answer(dialog, seen);
    });
    return false;
}

void DialogScript::answer(QWidget *dialog, const Seen &seen)
{
    // On a kind mismatch the queue is left as it is, so the head answer stays for the next dialog.
    if (m_answers.isEmpty() || m_answers.head().kind != seen.kind) {
        m_problems.append(
            QStringLiteral("unexpected %1 \"%2\": %3").arg(kindName(seen.kind), seen.title, seen.text));
        if (auto *unexpected = qobject_cast<QDialog *>(dialog)) {
            unexpected->reject();
        } else {
            dialog->close();
        }
        return;
    }
    // dequeue runs before act, so a dialog that act itself opens, such as a confirmation, is
    // matched against the following answer.
    m_answers.dequeue().act(dialog);
}

} // namespace dialogs
