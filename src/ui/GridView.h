#pragma once

#include "ui/PlayerView.h"
#include "window/MainWindowModel.h"
#include "window/WallPlan.h"
#include "window/WallState.h"

#include <QPalette>
#include <QWidget>

#include <array>
#include <optional>

namespace kestrin::ui {

// The tiles, laid out by the window model's grid arithmetic; each draws one of the model's
// tile controllers.
class GridView final : public QWidget
{
public:
    GridView(window::MainWindowModel& model, QWidget* parent) : QWidget(parent)
    {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, Qt::black);
        setPalette(palette);
        for (int i = 0; i < window::WallState::kTileCount; ++i) {
            m_players[std::size_t(i)] = new PlayerView(model.tile(i), this);
        }
    }
    PlayerView* player(int index) const { return m_players[std::size_t(index)]; }
    const std::array<PlayerView*, window::WallState::kTileCount>& players() const
    {
        return m_players;
    }
    void setArrangement(int count, std::optional<int> maximized)
    {
        m_count = count;
        m_maximized = maximized;
        relayout();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        relayout();
    }

private:
    void relayout()
    {
        const auto frames = window::gridFrames(
            m_count, m_maximized, {static_cast<double>(width()), static_cast<double>(height())});
        for (std::size_t i = 0; i < m_players.size(); ++i) {
            if (const auto& f = frames[i]) {
                m_players[i]->setGeometry(static_cast<int>(f->x), static_cast<int>(f->y),
                                          static_cast<int>(f->width), static_cast<int>(f->height));
                m_players[i]->show();
            } else {
                m_players[i]->hide();
            }
        }
    }

    std::array<PlayerView*, window::WallState::kTileCount> m_players{};
    int m_count = 4;
    std::optional<int> m_maximized;
};

} // namespace kestrin::ui
