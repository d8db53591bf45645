/*
 * Shows long work in the status bar through a text label and a progress bar added to it. begin
 * sets the total and the describer, advance redraws only once updateIntervalMs has passed since
 * the last draw, show reveals both widgets on the first draw, and end hides them and posts the
 * summary.
 */
#include "mainwindow/statusprogress.h"

#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>

#include <algorithm>
#include <utility>

StatusProgress::StatusProgress(QStatusBar *bar)
    : m_bar(bar), m_progress(new QProgressBar(bar)), m_line(new QLabel(bar))
{
    m_progress->setObjectName(QStringLiteral("statusProgress"));
    m_line->setObjectName(QStringLiteral("statusProgressText"));
    m_progress->setTextVisible(true);
    bar->addWidget(m_line);
    bar->addWidget(m_progress, 1);
    m_line->hide();
    m_progress->hide();
}

void StatusProgress::begin(qint64 total, Describe describe)
{
    m_total = std::max<qint64>(total, 0);
    m_describe = std::move(describe);
    // A range of 0 to 0 shows a busy bar. Totals fit an int: images are
    // shorter than 2 GiB.
    m_progress->setRange(0, static_cast<int>(m_total));
    // While hidden, only the timer starts, so nothing appears before the first advance made at
    // least 250 ms later; work done sooner never shows the bar.
    if (m_progress->isHidden()) {
        m_sinceUpdate.start();
    } else {
        show(0);
    }
}

void StatusProgress::advance(qint64 done)
{
    if (m_sinceUpdate.elapsed() >= updateIntervalMs) {
        show(done);
    }
}

void StatusProgress::show(qint64 done)
{
    if (m_progress->isHidden()) {
        m_bar->clearMessage();
        m_line->show();
        m_progress->show();
    }
    m_line->setText(m_describe(done, m_total));
    // Clamped so that a count past the total leaves the bar full and inside the range begin set.
    m_progress->setValue(static_cast<int>(std::min(done, m_total)));
    m_sinceUpdate.restart();
}

void StatusProgress::end(const QString &summary)
{
    m_line->hide();
    m_progress->hide();
    m_describe = nullptr;
    if (!summary.isNull()) {
        m_bar->showMessage(summary);
    }
}
