/*
 * Presents the window model's sidebar to Qt as a tree two levels deep, devices with their
 * children, in a single column. No tree nodes are stored: an index carries its parent's row in its
 * internal id, and node() turns it back into the pair that m_sidebar understands. Labels, tool
 * tips, icon names and drag payloads are then fetched from m_sidebar when a view asks. The only
 * things kept here are the symbol colours and the icons already made with them.
 */
#pragma once

#include "ui/PlainText.h"
#include "ui/PlayerView.h"
#include "ui/Symbols.h"
#include "window/SidebarModel.h"

#include <QAbstractItemModel>
#include <QColor>
#include <QIcon>
#include <QMimeData>

#include <map>
#include <optional>
#include <string>

namespace kestrin::ui {

// The sidebar's tree over the window model's lazy sidebar: rows are computed on demand, so a
// recorder with a huge channel count costs nothing until it is expanded and scrolled.
class SidebarItemModel final : public QAbstractItemModel
{
public:
    explicit SidebarItemModel(window::SidebarModel& sidebar, QObject* parent)
        : QAbstractItemModel(parent), m_sidebar(sidebar)
    {
    }

    // Discards the indexes and rows that attached views hold and makes them ask again. Needed
    // after the sidebar's contents change, as this model sends no finer row signals.
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

    // Internal id 0 marks a device row, and any other id is the device's row plus one. The second
    // number of a node is 0 for the device itself and counts children from 1: row 2 with id 2 is
    // the third child of device 1, giving {1, 3}.
    std::optional<window::SidebarNode> node(const QModelIndex& index) const
    {
        if (!index.isValid()) return std::nullopt;
        if (index.internalId() == 0) return window::SidebarNode{std::size_t(index.row()), 0};
        return window::SidebarNode{std::size_t(index.internalId() - 1), index.row() + 1};
    }

    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        if (row < 0 || column != 0) return {};
        if (!parent.isValid()) return createIndex(row, 0, quintptr(0));
        // Children have no children of their own, so the tree ends at the second level.
        if (parent.internalId() != 0) return {};
        return createIndex(row, 0, quintptr(parent.row() + 1));
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        if (!child.isValid() || child.internalId() == 0) return {};
        return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
    }
    int rowCount(const QModelIndex& parent) const override
    {
        if (!parent.isValid()) return static_cast<int>(m_sidebar.deviceCount());
        if (parent.internalId() != 0) return 0;
        return m_sidebar.childCount(std::size_t(parent.row()));
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto n = node(index);
        // A view may still hold an index for a row that the sidebar has since lost, so the node is
        // checked before it is looked up.
        if (!n || !m_sidebar.isValid(*n)) return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return qt(m_sidebar.label(*n));
        if (role == Qt::ToolTipRole) {
            const std::string tip = m_sidebar.tooltip(*n);
            // Qt shows a tool tip that looks like markup as rich text, so names containing < or &
            // are escaped to appear as typed.
            return tip.empty() ? QVariant() : QVariant(qt(tip).toHtmlEscaped());
        }
        if (role == Qt::DecorationRole) return symbolFor(m_sidebar.icon(*n));
        return {};
    }
    // The row symbols are drawn in the tree's text colours, the second for a selected row.
    void setSymbolColours(const QColor& text, const QColor& selected)
    {
        m_text = text;
        m_selected = selected;
        // The cached icons have the old colours built in and must be made anew.
        m_symbols.clear();
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid()) return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    }
    QStringList mimeTypes() const override { return {PlayerView::kChannelMimeType}; }
    // Describes a drag by its first index alone. Null, for an empty list or a node without a
    // payload, means that no drag starts, which is why flags() can mark all valid rows as
    // draggable. The caller owns the result.
    QMimeData* mimeData(const QModelIndexList& indexes) const override
    {
        if (indexes.isEmpty()) return nullptr;
        const auto n = node(indexes.front());
        if (!n) return nullptr;
        const auto payload = m_sidebar.dragPayload(*n);
        if (!payload) return nullptr;
        auto* mime = new QMimeData;
        mime->setData(PlayerView::kChannelMimeType, QByteArray::fromStdString(*payload));
        return mime;
    }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

private:
    // Makes an icon on the first request for its name and hands out the stored one afterwards, so
    // rows that share a symbol share one icon.
    QIcon symbolFor(const std::string& name) const
    {
        auto [it, added] = m_symbols.try_emplace(name);
        if (added) it->second = symbol(qt(name), m_text, m_selected);
        return it->second;
    }

    // Held by reference, so the sidebar must outlive this model.
    window::SidebarModel& m_sidebar;
    QColor m_text;
    QColor m_selected;
    // Mutable because data() is const and fills the cache while answering.
    mutable std::map<std::string, QIcon> m_symbols;
};

} // namespace kestrin::ui
