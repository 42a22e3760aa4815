/*
 * Draws a named button symbol with vector strokes and fills and returns it as an icon. symbol sets
 * up a transparent pixmap, a scaled painter and a round pen, then picks a drawing by name; the
 * helpers above it draw shapes that several names share and rely on that pen and scale.
 * Coordinates are in grid units from 0 to 16 with y pointing down, and arc angles are in
 * sixteenths of a degree, counted counter-clockwise from three o'clock.
 */
#include "ui/Symbols.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kestrin::ui {

namespace {

// The path points up around the origin and is turned clockwise about the grid's centre, so 90
// moves the tip from (0, -2.5) to (2.5, 0), pointing right.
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

void magnifier(QPainter& p, bool plus)
{
    p.drawEllipse(QPointF(7, 7), 4.5, 4.5);
    // The rim crosses the diagonal at 7 + 4.5 * 0.707, about 10.2, so the handle starts just
    // outside it.
    p.drawLine(QPointF(10.3, 10.3), QPointF(14, 14));
    p.drawLine(QPointF(5, 7), QPointF(9, 7));
    if (plus) p.drawLine(QPointF(7, 5), QPointF(7, 9));
}

void microphone(QPainter& p, const QColor& colour)
{
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
    p.setBrush(Qt::NoBrush);
    // From 180 degrees through another 180 is the lower half of the ellipse; its lowest point is y
    // = 12, where the stem begins.
    p.drawArc(QRectF(3.5, 4, 9, 8), 180 * 16, 180 * 16);
    p.drawLine(QPointF(8, 12), QPointF(8, 14.5));
}

// A circular arrow around "30": counter-clockwise for back, clockwise for forward.
void step30(QPainter& p, bool forward)
{
    p.save();
    if (forward) {
        // Mirrors the drawing left to right, x becoming 16 - x, so one arrow serves both
        // directions.
        p.translate(16, 0);
        p.scale(-1, 1);
    }
    // From 100 degrees through 310 ends at 50, which leaves a gap of 50 degrees at the top right.
    // The arrow head sits at the start of the arc, close to (7, 1.8).
    p.drawArc(QRectF(1.5, 1.5, 13, 13), 100 * 16, 310 * 16);
    QPainterPath head;
    head.moveTo(3.2, 1.2);
    head.lineTo(7, 1.8);
    head.lineTo(4.2, 4.6);
    p.drawPath(head);
    // The mirroring must end before the text is drawn, or the forward symbol would show its digits
    // reversed.
    p.restore();
    QFont font;
    font.setPixelSize(6);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(0, 4.5, 16, 7), Qt::AlignCenter, "30");
}

} // namespace

QIcon symbol(const QString& name, const QColor& colour)
{
    // Drawn on a 16-unit grid at 4× so that it stays sharp on high-density screens.
    QPixmap pixmap(64, 64);
    // A new pixmap has undefined contents, so it must be cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(4, 4);
    QPen pen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);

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
    else if (name == "mic.slash.fill") {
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
        // The right leg of the shackle comes down at x = 14.5, beyond the body's edge at 11.5,
        // which makes the lock look open.
        p.drawArc(QRectF(8.5, 2, 6, 8), 0, 180 * 16);
        p.drawLine(QPointF(14.5, 6), QPointF(14.5, 7.5));
    } else if (name == "camera.fill") {
        p.setBrush(colour);
        QPainterPath body;
        body.addRoundedRect(QRectF(1.5, 4.5, 13, 9), 2, 2);
        body.addRect(QRectF(5.5, 2.5, 5, 2.5));
        // The hump overlaps the body between y = 4.5 and 5. Merged into one outline, the overlap
        // is neither left unfilled by the odd-even rule nor crossed by the pen.
        p.drawPath(body.simplified());
        // The lens is black whatever the symbol's colour, so that it stands out from the filled
        // body.
        p.setPen(QPen(Qt::black, 1.4));
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(8, 9), 2.2, 2.2);
    } else if (name == "clock.arrow.circlepath") {
        // From 120 degrees through 300 leaves the top 60 degrees open for the arrow head.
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
        step30(p, name == "goforward.30");
    } else if (name == "arrow.up.and.down.and.arrow.left.and.right") {
        p.drawLine(QPointF(8, 1.5), QPointF(8, 14.5));
        p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
        // Draws the upper arrow head, its tip at the line's end (8, 1.5), and turns it a quarter
        // at a time onto the other three ends.
        for (double angle : {0.0, 90.0, 180.0, 270.0}) {
            p.save();
            p.translate(8, 8);
            p.rotate(angle);
            p.drawLine(QPointF(-2.5, -4), QPointF(0, -6.5));
            p.drawLine(QPointF(2.5, -4), QPointF(0, -6.5));
            p.restore();
        }
    }
    // The painter must let go of the pixmap before it is changed and copied into the icon.
    p.end();
    // 64 pixels at a ratio of 4 count as 16 logical ones, the size of the grid.
    pixmap.setDevicePixelRatio(4);
    return QIcon(pixmap);
}

} // namespace kestrin::ui
