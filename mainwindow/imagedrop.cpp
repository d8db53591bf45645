/*
 * Routes file drops over the window's central widget to the window by image row. An event filter
 * on the area accepts drags only above a registered target. On a drop, it walks from the child
 * under the pointer up to the area to find the row that the target belongs to.
 */
#include "mainwindow/imagedrop.h"

#include <QDropEvent>
#include <QMimeData>
#include <QWidget>

#include <utility>

ImageDropArea::ImageDropArea(QWidget *area, Dropped dropped) : m_area(area), m_dropped(std::move(dropped))
{
    area->setAcceptDrops(true);
    area->installEventFilter(this);
}

void ImageDropArea::addTarget(QWidget *target, ImageRow row)
{
    // A read-only field takes no text drop of its own; the drop goes on to area.
    target->setAcceptDrops(false);
    m_targets.emplace(target, row);
}

const ImageRow *ImageDropArea::rowAt(const QPoint &position) const
{
    // Walking up the parents lets a drop on an inner child of a button or field still find the
    // registered target.
    for (const QWidget *widget = m_area->childAt(position); widget && widget != m_area;
         widget = widget->parentWidget()) {
        const auto target = m_targets.find(widget);
        if (target != m_targets.end()) {
            return &target->second;
        }
    }
    return nullptr;
}

bool ImageDropArea::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_area) {
        return false;
    }
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (drag->mimeData()->hasUrls() && rowAt(drag->pos())) {
            drag->acceptProposedAction();
        } else {
            drag->ignore();
        }
        // Drag events are consumed either way, so the area's own handling never sees them.
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const ImageRow *row = rowAt(drop->pos());
        if (!row || !drop->mimeData()->hasUrls()) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        m_dropped(*row, drop->mimeData()->urls());
        return true;
    }
    default:
        return false;
    }
}
