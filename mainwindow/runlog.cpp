#include "mainwindow/runlog.h"

#include "mainwindow/statusprogress.h"

#include <QCoreApplication>
#include <QTextEdit>

#include <utility>

RunLog::RunLog(QTextEdit *pane, StatusProgress &progress, std::function<bool()> stopRequested)
    : m_pane(pane), m_progress(progress), m_stopRequested(std::move(stopRequested)), m_eventWatch(pane)
{
    m_sinceFlush.start();
    QCoreApplication::instance()->installEventFilter(&m_eventWatch);
}

RunLog::~RunLog()
{
    QCoreApplication::instance()->removeEventFilter(&m_eventWatch);
    flush();
}

void RunLog::logLine(const QString &line)
{
    m_pending.append(line);
}

void RunLog::blocksPlanned(qint64 blocks)
{
    m_blocksDone = 0;
    m_progress.begin(blocks, [](qint64 done, qint64 total) {
        return QCoreApplication::translate("MainWindow", "block %1 of %2").arg(done).arg(total);
    });
}

void RunLog::blockDone()
{
    ++m_blocksDone;
    turn(QEventLoop::AllEvents);
}

void RunLog::stageStarted(brenvik::RunStage stage)
{
    using brenvik::RunStage;
    const char *text = nullptr;
    switch (stage) {
    case RunStage::comparing:
        // Counted block by block once the passes are planned.
    case RunStage::encoding:
        // The window makes the block kind only.
        return;
    case RunStage::writingPackage:
        text = QT_TRANSLATE_NOOP("MainWindow", "Writing the package");
        break;
    case RunStage::readingBack:
        text = QT_TRANSLATE_NOOP("MainWindow", "Reading the package back and checking it");
        break;
    case RunStage::replacing:
        text = QT_TRANSLATE_NOOP("MainWindow", "Putting the package in place");
        break;
    }
    const QString shown = QCoreApplication::translate("MainWindow", text);
    m_progress.begin(0, [shown](qint64, qint64) { return shown; });
}

void RunLog::stillWorking()
{
    // Clicks wait until the run ends: once the package is being written, the
    // run can no longer be stopped.
    turn(QEventLoop::ExcludeUserInputEvents);
}

void RunLog::turn(QEventLoop::ProcessEventsFlags flags)
{
    // One look at the clock per turn: a run of small blocks turns hundreds of
    // thousands of times, and the status bar waits for the pane's interval.
    if (m_sinceFlush.elapsed() >= repaintIntervalMs || m_pending.size() >= maxLinesPerEdit) {
        flush();
        m_progress.advance(m_blocksDone);
    }
    QCoreApplication::processEvents(flags);
}

bool RunLog::stopRequested()
{
    return m_stopRequested();
}

bool RunLog::imagesMayHaveChanged()
{
    const bool seen = m_eventWatch.seen;
    m_eventWatch.seen = false;
    return seen;
}

namespace {

// Events that only draw, lay out or highlight widgets, or tell an object that
// it gained or lost a child: they run no code that could change a file.
bool touchesNoFile(QEvent::Type type)
{
    switch (type) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
    case QEvent::LayoutRequest:
    case QEvent::Polish:
    case QEvent::PolishRequest:
    case QEvent::Expose:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ChildPolished:
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::MouseMove:
        return true;
    default:
        return false;
    }
}

bool isInside(const QObject *object, const QObject *container)
{
    for (; object; object = object->parent()) {
        if (object == container) {
            return true;
        }
    }
    return false;
}

} // namespace

bool RunLog::EventWatch::eventFilter(QObject *watched, QEvent *event)
{
    // Whatever reaches the pane or its parts (its viewport, scroll bars,
    // document and the document's layout, which queue calls and start timers
    // of their own after each append) only shows the log.
    if (!seen && !touchesNoFile(event->type()) && !isInside(watched, m_pane)) {
        seen = true;
    }
    return false;
}

void RunLog::flush()
{
    if (!m_pending.isEmpty()) {
        m_pane->append(m_pending.join(QLatin1Char('\n')));
        m_pending.clear();
    }
    m_sinceFlush.restart();
}
