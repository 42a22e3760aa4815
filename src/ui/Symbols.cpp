/*
 * Draws named symbols as vectors on a 16 by 16 grid and wraps them as icons. symbol() puts a name
 * and two colours into a SymbolEngine; when Qt paints the icon, the engine picks the colour for
 * the mode, scales the grid to the requested rectangle and calls draw(). That tries
 * drawWindowSymbol first and then its own list of names. The helpers change pen, brush and font
 * freely, because the engine saves the painter before drawing and restores it afterwards.
 * followPalette is separate: it ties a callback to a widget's palette changes.
 */
#include "ui/Symbols.h"

#include <QEvent>
#include <QFont>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace kestrin::ui {

namespace {

// Draws an upward chevron around the origin, which is first moved to the grid's centre, so that
// one shape serves four directions. Positive angles turn clockwise because y grows downwards: at
// 90 the tip (0, -2.5) lands at (2.5, 0), pointing right.
void chevron(QPainter& p, double angle)
{
    p.save();
    p.translate(8, 8);
    p.rotate(angle);
    QPainterPath path;
    path.moveTo(-4.5, 2.5);
    path.lineTo(0, -2.5);
    path.lineTo(4.5, 2.5);
    p.drawPath(path);
    p.restore();
}

// The horizontal bar is common to both signs, and the vertical one turns the minus into a plus.
void magnifier(QPainter& p, bool plus)
{
    p.drawEllipse(QPointF(7, 7), 4.5, 4.5);
    p.drawLine(QPointF(10.3, 10.3), QPointF(14, 14));
    p.drawLine(QPointF(5, 7), QPointF(9, 7));
    if (plus) p.drawLine(QPointF(7, 5), QPointF(7, 9));
}

// Fills the head, then clears the brush again, so that whatever a caller adds is outlined only.
void microphone(QPainter& p, const QColor& colour)
{
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
    p.setBrush(Qt::NoBrush);
    // QPainter takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
    // Starting at 180 and spanning 180 gives the lower half of the box, whose lowest point (8, 12)
    // is where the stem begins.
    p.drawArc(QRectF(3.5, 4, 9, 8), 180 * 16, 180 * 16);
    p.drawLine(QPointF(8, 12), QPointF(8, 14.5));
}

// A loudspeaker cone, with sound waves or struck through.
void speaker(QPainter& p, const QColor& colour, bool waves)
{
    p.setBrush(colour);
    QPainterPath cone;
    cone.moveTo(1.5, 6);
    cone.lineTo(4.5, 6);
    cone.lineTo(8.5, 2.5);
    cone.lineTo(8.5, 13.5);
    cone.lineTo(4.5, 10);
    cone.lineTo(1.5, 10);
    cone.closeSubpath();
    p.drawPath(cone);
    p.setBrush(Qt::NoBrush);
    if (waves) {
        // From -60 over 120 degrees the arc is centred on three o'clock, so both waves open away
        // from the cone.
        p.drawArc(QRectF(7, 5, 5, 6), -60 * 16, 120 * 16);
        p.drawArc(QRectF(7, 2.5, 8, 11), -60 * 16, 120 * 16);
    } else {
        p.drawLine(QPointF(10.5, 5.5), QPointF(14.5, 10.5));
        p.drawLine(QPointF(14.5, 5.5), QPointF(10.5, 10.5));
    }
}

// A circular arrow around "30": counter-clockwise for back, clockwise for forward.
void step30(QPainter& p, bool forward)
{
    p.save();
    // Mirrors the grid left to right, so x = 1.5 lands at 14.5. The restore further down ends the
    // mirroring before the digits are drawn, which would otherwise read backwards.
    if (forward) {
        p.translate(16, 0);
        p.scale(-1, 1);
    }
    // Starts at 100 degrees and ends at 410, which is 50, leaving a gap of 50 degrees near the
    // top.
    p.drawArc(QRectF(1.5, 1.5, 13, 13), 100 * 16, 310 * 16);
    QPainterPath head;
    head.moveTo(3.2, 1.2);
    head.lineTo(7, 1.8);
    head.lineTo(4.2, 4.6);
    p.drawPath(head);
    p.restore();
    QFont font;
    font.setPixelSize(6);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(0, 4.5, 16, 7), Qt::AlignCenter, "30");
}

// The main window's toolbar and device-tree symbols, on the same 16-unit grid. False for any
// other name.
bool drawWindowSymbol(QPainter& p, const QString& name, const QColor& colour)
{
    // The result tells draw() whether the name was handled here. Branches that set no pen use the
    // one draw() chose.
    if (name == "plus") {
        p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
        p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
    } else if (name == "antenna.radiowaves.left.and.right") {
        // A mast sending waves to both sides: the "radar" that finds devices.
        p.setBrush(colour);
        p.drawEllipse(QPointF(8, 6.5), 1.5, 1.5);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8, 8.5), QPointF(8, 14.5));
        // Each ring is a square box around the mast's head at (8, 6.5); radius 3.6 gives a box 7.2
        // wide. The arcs of 80 degrees are centred on three and nine o'clock.
        for (double radius : {3.6, 6.3}) {
            const QRectF ring(8 - radius, 6.5 - radius, 2 * radius, 2 * radius);
            p.drawArc(ring, -40 * 16, 80 * 16);
            p.drawArc(ring, 140 * 16, 80 * 16);
        }
    } else if (name == "qrcode") {
        // Three finder squares and a few modules, as any QR code has.
        p.setPen(QPen(colour, 1.3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        for (const QPointF corner : {QPointF(1.5, 1.5), QPointF(9.5, 1.5), QPointF(1.5, 9.5)}) {
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(corner, QSizeF(5, 5)));
            // The inner square is centred: 1.75 on either side of 1.5 makes up the 5 units of the
            // outer one. fillRect ignores the pen, so its size stays exact.
            p.fillRect(QRectF(corner + QPointF(1.75, 1.75), QSizeF(1.5, 1.5)), colour);
        }
        for (const QPointF module : {QPointF(9.5, 9.5), QPointF(12.5, 9.5), QPointF(11, 11),
                                     QPointF(9.5, 12.5), QPointF(12.5, 12.5)}) {
            p.fillRect(QRectF(module, QSizeF(2, 2)), colour);
        }
    } else if (name == "rectangle.3.offgrid") {
        // One large and two small tiles: an arrangement of cameras.
        p.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRoundedRect(QRectF(1.5, 2.5, 7.5, 11), 1.2, 1.2);
        p.drawRoundedRect(QRectF(10.5, 2.5, 4, 4.75), 1, 1);
        p.drawRoundedRect(QRectF(10.5, 8.75, 4, 4.75), 1, 1);
    } else if (name == "xmark.rectangle") {
        p.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    } else if (name == "video") {
        // A camera body with its lens cone.
        p.setPen(QPen(colour, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRoundedRect(QRectF(1.5, 4, 9, 8), 1.5, 1.5);
        QPainterPath lens;
        lens.moveTo(10.5, 7);
        lens.lineTo(14.5, 4.75);
        lens.lineTo(14.5, 11.25);
        lens.lineTo(10.5, 9);
        p.drawPath(lens);
    } else if (name == "server.rack") {
        // Two stacked units with their lights: a recorder, as against a single camera.
        p.setPen(QPen(colour, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (double top : {2.0, 9.0}) {
            // The first pass leaves the brush filled for its light, so it is cleared again before
            // the second unit's outline.
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(1.5, top, 13, 5), 1.2, 1.2);
            p.drawLine(QPointF(4, top + 2.5), QPointF(7.5, top + 2.5));
            p.setBrush(colour);
            p.drawEllipse(QPointF(11.75, top + 2.5), 0.9, 0.9);
        }
    } else {
        return false;
    }
    return true;
}

// Draws `name` in `colour` on the 16-unit grid the painter is set up for.
void draw(QPainter& p, const QString& name, const QColor& colour)
{
    // The default pen and an empty brush for the symbols below; filled ones set the brush
    // themselves. A name that matches nothing leaves the painter's surface untouched.
    QPen pen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (drawWindowSymbol(p, name, colour)) return;

    if (name == "chevron.up")
        chevron(p, 0);
    else if (name == "chevron.right")
        chevron(p, 90);
    else if (name == "chevron.down")
        chevron(p, 180);
    else if (name == "chevron.left")
        chevron(p, 270);
    else if (name == "plus.magnifyingglass")
        magnifier(p, true);
    else if (name == "minus.magnifyingglass")
        magnifier(p, false);
    else if (name == "mic.fill")
        microphone(p, colour);
    else if (name == "speaker.wave.2.fill")
        speaker(p, colour, true);
    else if (name == "speaker.slash.fill")
        speaker(p, colour, false);
    else if (name == "mic.slash.fill") {
        // The struck-through form is the plain microphone with a diagonal over it, so a change to
        // microphone() alters both.
        microphone(p, colour);
        p.drawLine(QPointF(2, 2), QPointF(14, 14));
    } else if (name == "phone.fill") {
        p.setBrush(colour);
        QPainterPath path;
        path.moveTo(3, 1.5);
        path.lineTo(5.5, 1.5);
        path.lineTo(6.5, 5);
        path.lineTo(5, 6.5);
        path.cubicTo(6, 8.5, 7.5, 10, 9.5, 11);
        path.lineTo(11, 9.5);
        path.lineTo(14.5, 10.5);
        path.lineTo(14.5, 13);
        path.cubicTo(8, 14.5, 1.5, 8, 3, 1.5);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "xmark") {
        p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    } else if (name == "phone.down.fill") {
        p.setBrush(colour);
        QPainterPath path;
        path.moveTo(1.5, 10);
        path.cubicTo(5, 5, 11, 5, 14.5, 10);
        path.lineTo(12, 11.5);
        path.lineTo(10.5, 9);
        path.cubicTo(9, 8.5, 7, 8.5, 5.5, 9);
        path.lineTo(4, 11.5);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "lock.open.fill") {
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(2.5, 7.5, 9, 7), 1.5, 1.5);
        p.setBrush(Qt::NoBrush);
        // Only the upper half of the box is drawn. Its right end comes down at x = 14.5, clear of
        // the body, which stops at 11.5, and this is what makes the lock look open.
        p.drawArc(QRectF(8.5, 2, 6, 8), 0, 180 * 16);
        p.drawLine(QPointF(14.5, 6), QPointF(14.5, 7.5));
    } else if (name == "camera.fill") {
        p.setBrush(colour);
        QPainterPath body;
        body.addRoundedRect(QRectF(1.5, 4.5, 13, 9), 2, 2);
        body.addRect(QRectF(5.5, 2.5, 5, 2.5));
        // Merges the body and the bump on top into one outline. Their boxes overlap between y =
        // 4.5 and 5, and unmerged, the edges inside would be stroked too.
        p.drawPath(body.simplified());
        // The lens is black whatever `colour` is, so it does not follow the selected or disabled
        // colour.
        p.setPen(QPen(Qt::black, 1.4));
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(8, 9), 2.2, 2.2);
    } else if (name == "clock.arrow.circlepath") {
        p.drawArc(QRectF(2, 2, 12, 12), 120 * 16, 300 * 16);
        p.drawLine(QPointF(8, 5), QPointF(8, 8));
        p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
        QPainterPath head;
        head.moveTo(1.5, 3.5);
        head.lineTo(5, 3);
        head.lineTo(3.5, 6.5);
        p.drawPath(head);
    } else if (name == "play.fill") {
        p.setBrush(colour);
        QPainterPath path;
        path.moveTo(4.5, 2.5);
        path.lineTo(13, 8);
        path.lineTo(4.5, 13.5);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "pause.fill") {
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(4, 2.5, 2.5, 11), 0.8, 0.8);
        p.drawRoundedRect(QRectF(9.5, 2.5, 2.5, 11), 0.8, 0.8);
    } else if (name == "gobackward.30" || name == "goforward.30") {
        // Both names share this branch, so the second comparison only chooses the direction.
        step30(p, name == "goforward.30");
    } else if (name == "arrow.up.and.down.and.arrow.left.and.right") {
        p.drawLine(QPointF(8, 1.5), QPointF(8, 14.5));
        p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        // Draws one arrowhead four times, turned about the centre. Its tip (0, -6.5) is (8, 1.5)
        // on the grid, the upper end of the vertical line, and a quarter turn takes it to (14.5,
        // 8), the right end of the horizontal one.
        for (double angle : {0.0, 90.0, 180.0, 270.0}) {
            p.save();
            p.translate(8, 8);
            p.rotate(angle);
            p.drawLine(QPointF(-2.5, -4), QPointF(0, -6.5));
            p.drawLine(QPointF(2.5, -4), QPointF(0, -6.5));
            p.restore();
        }
    }
}

// Paints the symbol at the size each use asks for, in the colour of the icon's mode.
class SymbolEngine final : public QIconEngine
{
public:
    SymbolEngine(QString name, QColor colour, QColor selected)
        : m_name(std::move(name)), m_colour(colour),
          m_selected(selected.isValid() ? selected : colour)
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor colour = mode == QIcon::Selected ? m_selected : m_colour;
        // Scales the existing opacity instead of replacing it, so a colour at 0.5 is drawn at 0.2
        // when disabled.
        if (mode == QIcon::Disabled) colour.setAlphaF(colour.alphaF() * 0.4f);
        // The symbol stays square and centred in the rectangle: for 24 by 16 the side is 16, the
        // origin moves 4 to the right and one grid unit is one pixel.
        const double side = std::min(rect.width(), rect.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.x() + (rect.width() - side) / 2,
                           rect.y() + (rect.height() - side) / 2);
        painter->scale(side / 16, side / 16);
        draw(*painter, m_name, colour);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // A new pixmap's contents are undefined, and the symbols cover only part of it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // QIcon needs an independent copy of its engine when it detaches; the members are plain
    // values, so copying them is enough.
    QIconEngine* clone() const override { return new SymbolEngine(*this); }

private:
    QString m_name;
    QColor m_colour;
    QColor m_selected;
};

// Runs a callback with a widget's palette once on creation and again whenever the widget receives
// a palette change. It is a child of the widget, which therefore deletes it and outlives the
// pointer kept here. The callback must not be empty, as it is called straight away, and one that
// changes this widget's own palette would be entered again from inside itself.
class PaletteWatch final : public QObject
{
public:
    PaletteWatch(QWidget* widget, std::function<void(const QPalette&)> paint)
        : QObject(widget), m_widget(widget), m_paint(std::move(paint))
    {
        widget->installEventFilter(this);
        m_paint(widget->palette());
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_widget && event->type() == QEvent::PaletteChange) {
            m_paint(m_widget->palette());
        }
        // Lets the event go on to the widget, which needs it for its own repainting.
        return false;
    }

private:
    QWidget* m_widget;
    std::function<void(const QPalette&)> m_paint;
};

} // namespace

QIcon symbol(const QString& name, const QColor& colour, const QColor& selected)
{
    // The icon takes ownership of the engine.
    return QIcon(new SymbolEngine(name, colour, selected));
}

void followPalette(QWidget* widget, std::function<void(const QPalette&)> paint)
{
    // Not leaked: the constructor makes the widget its parent.
    new PaletteWatch(widget, std::move(paint));
}

} // namespace kestrin::ui
