// Draws the launcher's artwork: dark navy panels, metallic gold trim, azure light.
// Usage: artwork <output folder>   (writes the images and lang/*.png into it)
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QtMath>
#include <cstdio>
#include <functional>

namespace {

// Paints the launcher's images with QPainter and writes them as PNG files, plus one .ico. main
// sets the output folder, then calls the draw functions one by one; each paints in logical pixels
// on a transparent or supersampled canvas and passes the result to save. They share just the
// folder, the scale and the palette, and keep nothing between calls. The plain set has to come
// first, because the .ico needs a scale of 1; main then raises the scale to 2 and repeats the
// images that get an "@2x" twin.
QString outDir;
// 1 for the plain images, 2 for the "@2x" set that Qt picks on high-DPI screens.
int SCALE = 1;

const QColor INK(0x07, 0x09, 0x0e);
const QColor NAVY(0x14, 0x1b, 0x2a);
const QColor GOLD(0xd2, 0xa9, 0x5a);
const QColor GOLD_LIGHT(0xf6, 0xe2, 0xa4);
const QColor GOLD_DARK(0x7a, 0x56, 0x20);
const QColor AZURE(0x4c, 0xc2, 0xf5);

// Takes the colour by value, so the palette constants passed in stay as they are. `a` runs from 0
// (clear) to 255 (solid).
QColor alpha(QColor c, int a) {
    c.setAlpha(a);
    return c;
}

// Drawing code works in logical pixels; the device pixel ratio maps them onto SCALE.
QImage canvas(int w, int h) {
    // With SCALE 2, a 1024 x 576 canvas holds 2048 x 1152 pixels, yet painters on it still use
    // coordinates up to 1024 x 576, so no draw function needs to know the scale.
    QImage img(w * SCALE, h * SCALE, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(SCALE);
    // A new QImage holds undefined pixels, so it has to be cleared before anything translucent is
    // blended onto it.
    img.fill(Qt::transparent);
    return img;
}

void save(const QImage& img, const QString& name) {
    QString path = outDir + "/" + name;
    if (SCALE > 1) path.insert(path.lastIndexOf('.'), QStringLiteral("@%1x").arg(SCALE));
    // Creates the folder of the file itself rather than just outDir, which is how the lang folder
    // comes into being.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The canvas keeps colours multiplied by their alpha, which suits blending; they are turned
    // back to straight alpha before they are written.
    if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG"))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// Small art is drawn four times larger and scaled down: cleaner edges than drawing at 1:1.
QImage supersampled(int w, int h, const std::function<void(QPainter&)>& draw, int factor = 4) {
    // canvas applies SCALE on top of `factor`. A 20 x 20 icon with factor 4 is painted on 80 x 80
    // pixels at scale 1 and on 160 x 160 at scale 2, then reduced to 20 x 20 or 40 x 40.
    QImage big = canvas(w * factor, h * factor);
    {
        // The painter lives in its own block so that it has finished with `big` before the image
        // is read for scaling.
        QPainter p(&big);
        p.setRenderHint(QPainter::Antialiasing);
        // Undoes the enlargement for the callback, which draws in the final w x h coordinates. Pen
        // widths grow along with the shapes, so a 0.6 pen still comes out 0.6 wide after the
        // reduction.
        p.scale(factor, factor);
        draw(p);
    }
    QImage small = big.scaled(w * SCALE, h * SCALE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    small.setDevicePixelRatio(SCALE);
    return small;
}

// Polished metal along the y axis of `r`.
QLinearGradient metal(const QRectF& r, const QColor& light, const QColor& mid, const QColor& dark) {
    // The gradient lies in the painter's coordinates, not relative to the shape being filled, so
    // `r` has to be the shape's own bounds or the bands land in the wrong place.
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0.0, light);
    // The colour falls from mid to dark within a tenth of the height. This near-edge reads as a
    // horizon mirrored in metal; with the two stops further apart the surface would look matt.
    g.setColorAt(0.42, mid);
    g.setColorAt(0.52, dark);
    g.setColorAt(0.80, mid);
    g.setColorAt(1.0, light.darker(115));
    return g;
}

// The common gold finish. Callers pass the bounds of what they fill, so a 20-pixel jewel and a
// 251-pixel panel frame both show the full run of bands.
QLinearGradient goldMetal(const QRectF& r) {
    return metal(r, GOLD_LIGHT, GOLD, GOLD_DARK.lighter(130));
}

// ---------------------------------------------------------------- window background

double ridge(double x, double seed) {
    // Sharp-peaked ridge line: folded sines of three octaves.
    double v = 0;
    // Each term peaks at 1 with a crease where its sine crosses zero, which makes the sharp
    // summits. The weights 0.55, 0.30 and 0.15 add up to 1, so the result stays within 0 and 1,
    // and drawBackground relies on that for the height of its hills. Summits lie about 507, 185
    // and 70 pixels apart in the three terms, and `seed` shifts each by a different amount.
    v += 0.55 * (1.0 - std::fabs(std::sin(x * 0.0062 + seed)));
    v += 0.30 * (1.0 - std::fabs(std::sin(x * 0.017 + seed * 2.3)));
    v += 0.15 * (1.0 - std::fabs(std::sin(x * 0.045 + seed * 4.1)));
    return v;
}

void drawBackground() {
    const int W = 1024, H = 576;
    QImage img = canvas(W, H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, H);
    sky.setColorAt(0.0, QColor(0x1c, 0x26, 0x3a));
    sky.setColorAt(0.45, QColor(0x10, 0x16, 0x24));
    sky.setColorAt(1.0, INK);
    // img.rect() counts device pixels, so at scale 2 it is larger than the logical canvas. That
    // does no harm to a full fill, as whatever falls outside the image is clipped.
    p.fillRect(img.rect(), sky);

    // Warm light behind the logo, cool light behind the panel.
    QRadialGradient warm(512, 150, 430);
    warm.setColorAt(0.0, QColor(214, 168, 88, 70));
    warm.setColorAt(0.5, QColor(214, 168, 88, 18));
    warm.setColorAt(1.0, QColor(214, 168, 88, 0));
    p.fillRect(img.rect(), warm);
    QRadialGradient cool(512, 400, 560);
    cool.setColorAt(0.0, QColor(46, 110, 170, 55));
    cool.setColorAt(1.0, QColor(46, 110, 170, 0));
    p.fillRect(img.rect(), cool);

    // The fixed seed gives the same stars on every run and in both scales. Each star takes its
    // numbers in the order x, y, radius, alpha, so an extra or reordered draw from `rng` changes
    // the whole sky.
    QRandomGenerator rng(0x0d70a7);
    for (int i = 0; i < 170; ++i) {
        const double x = rng.bounded(W), y = rng.bounded(int(H * 0.62));
        const double r = 0.4 + rng.bounded(1.1);
        // Stars dim towards the horizon. The random part is at most 109 and shrinks with y: at the
        // top the alpha can reach 134, halfway down about 79, and at the lower limit of 357 it is
        // close to 25.
        const int a = 25 + rng.bounded(110) * (1.0 - y / (H * 0.62));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(220, 230, 255, a));
        p.drawEllipse(QPointF(x, y), r, r);
    }

    // `base` is the lowest y a crest can have and `amp` the most it can rise above that, as ridge
    // returns 0 to 1. The first layer's crest therefore stays between y 210 and 330.
    struct Layer {
        double base, amp, seed;
        QColor top, bottom;
    };
    // Ordered from far to near. Each layer is painted over the one before, so the order is what
    // puts the darker, lower hills in front.
    const Layer layers[] = {
        {330, 120, 1.3, QColor(0x1d, 0x29, 0x3e), QColor(0x11, 0x18, 0x26)},
        {395, 95, 2.9, QColor(0x15, 0x1e, 0x2e), QColor(0x0c, 0x11, 0x1b)},
        {455, 70, 5.2, QColor(0x0e, 0x14, 0x1f), QColor(0x08, 0x0b, 0x12)},
    };
    for (const Layer& l : layers) {
        QPainterPath path;
        path.moveTo(0, H);
        // The steps of 2 land exactly on W because W is even; the path then runs down to the
        // bottom corners and closes into a solid hill.
        for (int x = 0; x <= W; x += 2) path.lineTo(x, l.base - l.amp * ridge(x, l.seed));
        path.lineTo(W, H);
        path.closeSubpath();
        // Starts at the highest y the crest could reach, not at the real summit, so a layer's
        // shading depends on `base` and `amp` alone.
        QLinearGradient g(0, l.base - l.amp, 0, H);
        g.setColorAt(0, l.top);
        g.setColorAt(1, l.bottom);
        p.fillPath(path, g);
        // A faint rim of light along the crest.
        QPainterPath crest;
        // The crest is traced again as an open path. Stroking the closed hill would also draw the
        // light along the image's sides and bottom.
        crest.moveTo(0, l.base - l.amp * ridge(0, l.seed));
        for (int x = 2; x <= W; x += 2) crest.lineTo(x, l.base - l.amp * ridge(x, l.seed));
        p.strokePath(crest, QPen(QColor(140, 170, 220, 22), 1.2));
        // Mist in the valley in front of the layer.
        QLinearGradient mist(0, l.base - 30, 0, l.base + 40);
        mist.setColorAt(0, QColor(90, 120, 170, 0));
        mist.setColorAt(0.6, QColor(90, 120, 170, 16));
        mist.setColorAt(1, QColor(90, 120, 170, 0));
        p.fillRect(QRectF(0, l.base - 30, W, 70), mist);
    }

    // Nothing darkens within 55 percent of the radius, about 372 pixels from the centre. The
    // corners lie about 587 pixels out, or 0.87 of the radius, and get an alpha of about 120; the
    // full 170 is never reached inside the image.
    QRadialGradient vignette(W / 2.0, H / 2.0, W * 0.66);
    vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 170));
    p.fillRect(img.rect(), vignette);
    // Painting has to be finished before save reads the image, so each function that holds its own
    // painter ends it first.
    p.end();
    save(img, "bg_window.png");
}

// ---------------------------------------------------------------- strips and panel

// Symmetric, so one image serves the top strip and the bottom one.
void drawLinePattern() {
    const int W = 1024, H = 46;
    QImage img = canvas(W, H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient fill(0, 0, 0, H);
    fill.setColorAt(0.0, QColor(4, 6, 10, 235));
    fill.setColorAt(0.5, QColor(16, 21, 33, 225));
    fill.setColorAt(1.0, QColor(4, 6, 10, 235));
    p.fillRect(img.rect(), fill);

    // Gold lines brightest in the middle, fading towards the sides.
    auto fadedLine = [&](double y, int peak, double width) {
        // The gradient spans the whole width, so one pen gives the fade at both sides. For a peak
        // of 220 the ends have alpha 44, for 90 they have 18.
        QLinearGradient g(0, 0, W, 0);
        g.setColorAt(0.0, alpha(GOLD, peak / 5));
        g.setColorAt(0.5, alpha(GOLD_LIGHT, peak));
        g.setColorAt(1.0, alpha(GOLD, peak / 5));
        p.setPen(QPen(QBrush(g), width));
        p.drawLine(QPointF(0, y), QPointF(W, y));
    };
    // Half-pixel positions centre a 1-pixel pen on a pixel row: at 2.5 it covers just the row from
    // 2 to 3. On a whole number the antialiasing would smear it over two rows.
    for (double y : {2.5, H - 2.5}) fadedLine(y, 220, 1.0);
    for (double y : {5.5, H - 5.5}) fadedLine(y, 90, 1.0);

    // A quiet lattice of diamonds along the middle.
    p.setBrush(Qt::NoBrush);
    // It stops short of the ends, leaving calm ground for the version text at the top right.
    for (int x = 176; x < W - 160; x += 32) {
        // Runs from x 176 to 848, which mirror each other about 512. The divisor 352 is the
        // distance from the centre to the limit at 160, so the fade stays above zero: alpha 19 on
        // the outermost diamonds and 56 on the two next to the centre, at 496 and 528.
        const double fade = 1.0 - std::fabs(x - W / 2.0) / (W / 2.0 - 160);
        QPolygonF d({{double(x), 17}, {x + 6.0, 23}, {double(x), 29}, {x - 6.0, 23}});
        p.setPen(QPen(alpha(GOLD, int(18 + 40 * fade)), 1.0));
        p.drawPolygon(d);
    }
    // Centre ornament: a gold jewel with two tapering rules.
    for (int side : {-1, 1}) {
        // With side -1 the gradient runs leftwards from the centre, so both rules are brightest at
        // the jewel and vanish 150 pixels out. They start at 14 pixels, just clear of the jewel's
        // half-width of 10.
        QLinearGradient g(512, 0, 512 + side * 150, 0);
        g.setColorAt(0, alpha(GOLD_LIGHT, 200));
        g.setColorAt(1, alpha(GOLD, 0));
        p.setPen(QPen(QBrush(g), 1.2));
        p.drawLine(QPointF(512 + side * 14, 23), QPointF(512 + side * 150, 23));
    }
    QPolygonF jewel({{512, 13}, {522, 23}, {512, 33}, {502, 23}});
    p.setPen(QPen(GOLD_DARK, 1.0));
    p.setBrush(goldMetal(jewel.boundingRect()));
    p.drawPolygon(jewel);
    // A half-size diamond over the gold one, which leaves the gold visible as a setting around the
    // blue.
    QPolygonF core({{512, 18}, {517, 23}, {512, 28}, {507, 23}});
    QRadialGradient glow(512, 23, 6);
    glow.setColorAt(0, QColor(200, 240, 255));
    glow.setColorAt(1, AZURE.darker(140));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawPolygon(core);
    p.end();
    save(img, "line_pattern.png");
}

void drawPanel() {
    const int W = 700, H = 260;
    QImage img = canvas(W, H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // Soft shadow inside the margin.
    for (int i = 0; i < 4; ++i) {
        // Four nested outlines, one pixel apart, with alpha 40, 60, 80 and 100, so the shadow
        // deepens towards the plate. They fill the 4 pixels that the plate's inset of 4.5 leaves
        // free; a change to one needs the other changed too.
        p.setPen(QPen(QColor(0, 0, 0, 40 + i * 20), 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(i + 0.5, i + 0.5, W - 2 * i - 1, H - 2 * i - 1), 14 - i, 14 - i);
    }
    const QRectF plate(4.5, 4.5, W - 9, H - 9);
    QLinearGradient fill(plate.topLeft(), plate.bottomLeft());
    fill.setColorAt(0.0, QColor(27, 35, 53, 242));
    fill.setColorAt(0.35, QColor(17, 23, 36, 244));
    fill.setColorAt(1.0, QColor(9, 12, 19, 248));
    p.setBrush(fill);
    p.setPen(QPen(QBrush(goldMetal(plate)), 1.6));
    p.drawRoundedRect(plate, 10, 10);

    // Inner hairline and top sheen.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 228, 170, 34), 1.0));
    p.drawRoundedRect(plate.adjusted(4, 4, -4, -4), 7, 7);
    QLinearGradient sheen(0, plate.top(), 0, plate.top() + 60);
    sheen.setColorAt(0, QColor(150, 190, 255, 22));
    sheen.setColorAt(1, QColor(150, 190, 255, 0));
    // The sheen is filled through a rounded path that sits inside the gold frame, so the tint
    // neither covers the frame nor leaks out at the corners.
    QPainterPath inner;
    inner.addRoundedRect(plate.adjusted(2, 2, -2, -2), 9, 9);
    p.fillPath(inner, sheen);

    // Corner brackets.
    p.setPen(QPen(alpha(GOLD_LIGHT, 200), 1.6, Qt::SolidLine, Qt::SquareCap));
    const double m = 9, len = 16;
    const QPointF corners[] = {{m, m}, {W - m, m}, {m, H - m}, {W - m, H - m}};
    for (const QPointF& c : corners) {
        // The signs point inwards from each corner, so one piece of code draws all four brackets.
        // For the corner at (691, 9) they are -1 and 1: the arms run left and down.
        const double sx = c.x() < W / 2 ? 1 : -1, sy = c.y() < H / 2 ? 1 : -1;
        p.drawLine(c, c + QPointF(sx * len, 0));
        p.drawLine(c, c + QPointF(0, sy * len));
        p.setBrush(GOLD_LIGHT);
        p.drawEllipse(c + QPointF(sx * 4, sy * 4), 1.3, 1.3);
        p.setBrush(Qt::NoBrush);
    }
    // Slim rule above the bottom row of controls.
    for (int side : {-1, 1}) {
        QLinearGradient g(350, 0, 350 + side * 320, 0);
        g.setColorAt(0, alpha(GOLD, 0));
        g.setColorAt(0.35, alpha(GOLD, 70));
        g.setColorAt(1, alpha(GOLD, 0));
        p.setPen(QPen(QBrush(g), 1.0));
        // Just the outer part of each half is drawn, which leaves x 190 to 510 clear. The line
        // starts halfway along its gradient, at an alpha of about 54, and has faded out by 320
        // pixels from the centre.
        p.drawLine(QPointF(350 + side * 160, 172.5), QPointF(350 + side * 330, 172.5));
    }
    p.end();
    save(img, "bg_ui.png");
}

// ---------------------------------------------------------------- buttons

enum class State { Idle, Hover, Down, Off };

// The start plate. Drawn at 300 x 68 and mapped with 12-pixel border-image slices, so it
// serves both the 204 x 59 and the 300 x 68 button without bending its corners.
void drawStartPlate(State s, const QString& name) {
    const int W = 300, H = 68;
    QImage img = canvas(W, H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF plate(3.5, 3.5, W - 7, H - 7);

    if (s == State::Hover) {
        // The rings run from the outermost inwards with alpha 36, 72 and 108, so the glow is
        // strongest at the plate's edge. The corner radius grows with each ring to keep the curves
        // parallel.
        for (int i = 3; i >= 1; --i) {
            p.setPen(QPen(QColor(255, 214, 130, 36 * (4 - i)), 1.0));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(plate.adjusted(-i, -i, i, i), 10 + i, 10 + i);
        }
    }
    QColor light, mid, dark;
    // There is no default case, so a new State needs its own colours here; without them the three
    // would keep their default-constructed value.
    switch (s) {
        case State::Idle:
            light = QColor(0xf4, 0xd9, 0x92);
            mid = QColor(0xd6, 0xa8, 0x4e);
            dark = QColor(0xa8, 0x76, 0x2a);
            break;
        case State::Hover:
            light = QColor(0xff, 0xf0, 0xbe);
            mid = QColor(0xee, 0xc4, 0x68);
            dark = QColor(0xc6, 0x90, 0x38);
            break;
        case State::Down:
            light = QColor(0xb8, 0x8a, 0x3c);
            mid = QColor(0x9c, 0x6c, 0x24);
            dark = QColor(0x7c, 0x52, 0x16);
            break;
        case State::Off:
            light = QColor(0x8a, 0x8a, 0x8a);
            mid = QColor(0x66, 0x66, 0x66);
            dark = QColor(0x4c, 0x4c, 0x4c);
            break;
    }
    QLinearGradient fill(plate.topLeft(), plate.bottomLeft());
    fill.setColorAt(0.0, light);
    fill.setColorAt(0.48, mid);
    fill.setColorAt(0.52, dark);
    // A pressed plate stays dark down to its bottom edge, while the others brighten again there as
    // if lit from below.
    fill.setColorAt(1.0, s == State::Down ? dark : mid);
    p.setPen(QPen(s == State::Off ? QColor(0x2a, 0x2a, 0x2a) : QColor(0x3a, 0x26, 0x0a), 1.2));
    p.setBrush(fill);
    p.drawRoundedRect(plate, 10, 10);

    QPainterPath body;
    body.addRoundedRect(plate.adjusted(1, 1, -1, -1), 9, 9);
    if (s == State::Down) {
        // A shadow falling from the top edge over 14 pixels makes the plate look sunk. It takes
        // the place of the gloss, which would make it bulge.
        QLinearGradient shade(0, plate.top(), 0, plate.top() + 14);
        shade.setColorAt(0, QColor(0, 0, 0, 110));
        shade.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillPath(body, shade);
    } else {
        QLinearGradient gloss(0, plate.top(), 0, plate.center().y());
        gloss.setColorAt(0, QColor(255, 255, 255, s == State::Off ? 40 : 95));
        gloss.setColorAt(1, QColor(255, 255, 255, 0));
        QPainterPath top;
        // The bottom is pulled up by half the plate's height, so the gloss covers the upper half
        // and has faded to nothing at the centre line.
        top.addRoundedRect(plate.adjusted(2, 2, -2, -plate.height() / 2), 8, 8);
        p.fillPath(top, gloss);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 246, 215, s == State::Down ? 40 : 110), 1.0));
    p.drawRoundedRect(plate.adjusted(2.5, 2.5, -2.5, -2.5), 8, 8);
    p.end();
    save(img, name);
}

// Text-free "start": an engraved play triangle, laid over the plate by the style sheet.
void drawPlay(bool off, const QString& name) {
    const int S = 40;
    save(supersampled(S, S,
                      [&](QPainter& p) {
                          QPainterPath tri;
                          // The visual centre of a right-pointing triangle sits left of its box centre.
                          tri.moveTo(13, 8);
                          tri.lineTo(31, 20);
                          tri.lineTo(13, 32);
                          tri.closeSubpath();
                          QPainterPathStroker round;
                          round.setWidth(4);
                          round.setJoinStyle(Qt::RoundJoin);
                          // createStroke returns just the band along the outline, so it is united
                          // with the triangle to fill the middle. The width of 4 adds 2 pixels on
                          // each side and rounds the corners.
                          const QPainterPath shape = round.createStroke(tri).united(tri);
                          // A light copy 1.2 pixels lower goes down first. Its rim shows beneath
                          // the dark shape and gives the engraved look; painted afterwards it
                          // would cover the symbol.
                          p.fillPath(shape.translated(0, 1.2),
                                     off ? QColor(200, 200, 200, 70) : QColor(255, 244, 210, 150));
                          QLinearGradient g(0, 8, 0, 32);
                          if (off) {
                              g.setColorAt(0, QColor(60, 60, 60, 200));
                              g.setColorAt(1, QColor(40, 40, 40, 200));
                          } else {
                              g.setColorAt(0, QColor(0x4a, 0x2c, 0x08));
                              g.setColorAt(1, QColor(0x26, 0x15, 0x03));
                          }
                          p.fillPath(shape, g);
                      }),
         name);
}

// Round-cornered 32 x 32 plate for the small tool buttons.
void drawSmallPlate(State s, const QString& name) {
    // Takes the same four states as the start plate but is supersampled, since thin borders and
    // tight corners at this size show every rough edge.
    save(supersampled(32, 32,
                      [&](QPainter& p) {
                          const QRectF r(1.5, 1.5, 29, 29);
                          if (s == State::Hover) {
                              p.setPen(QPen(QColor(255, 214, 130, 70), 1.5));
                              p.setBrush(Qt::NoBrush);
                              p.drawRoundedRect(r.adjusted(-0.9, -0.9, 0.9, 0.9), 7.5, 7.5);
                          }
                          QLinearGradient fill(r.topLeft(), r.bottomLeft());
                          switch (s) {
                              case State::Off:
                                  fill.setColorAt(0, QColor(0x2b, 0x2e, 0x35));
                                  fill.setColorAt(1, QColor(0x17, 0x19, 0x1e));
                                  break;
                              case State::Hover:
                                  fill.setColorAt(0, QColor(0x3d, 0x4d, 0x6e));
                                  fill.setColorAt(1, QColor(0x1e, 0x27, 0x3c));
                                  break;
                              case State::Down:
                                  // The gradient is turned round, with the dark end at the top, so
                                  // the button appears pressed in.
                                  fill.setColorAt(0, QColor(0x0b, 0x0e, 0x16));
                                  fill.setColorAt(1, QColor(0x1b, 0x22, 0x34));
                                  break;
                              // Idle falls in here, as would a State added later.
                              default:
                                  fill.setColorAt(0, QColor(0x2a, 0x35, 0x4f));
                                  fill.setColorAt(1, QColor(0x12, 0x18, 0x26));
                                  break;
                          }
                          const QColor border = s == State::Hover  ? QColor(0xf4, 0xd7, 0x94)
                                                : s == State::Down ? GOLD_DARK.lighter(120)
                                                : s == State::Off  ? QColor(0x5c, 0x5a, 0x55)
                                                                   : GOLD;
                          p.setPen(QPen(border, 1.2));
                          p.setBrush(fill);
                          p.drawRoundedRect(r, 6.5, 6.5);
                          // The highlight under the top edge suggests a raised plate, so it is
                          // left out when the button is pressed or disabled. It stops 6 pixels
                          // short of each side to stay off the rounded corners.
                          if (s != State::Down && s != State::Off) {
                              p.setPen(QPen(QColor(255, 255, 255, s == State::Hover ? 45 : 25), 0.8));
                              p.setBrush(Qt::NoBrush);
                              p.drawLine(QPointF(r.left() + 6, r.top() + 1.6),
                                         QPointF(r.right() - 6, r.top() + 1.6));
                          }
                      }),
         name);
}

// The three kinds get identical artwork under separate names, twelve files in all, so a style can
// later be changed for one button without touching the others.
void drawSmallPlates() {
    for (const QString& kind :
         {QStringLiteral("settings"), QStringLiteral("repair"), QStringLiteral("retry")}) {
        drawSmallPlate(State::Idle, kind + "_button_idle.png");
        drawSmallPlate(State::Hover, kind + "_button_hover.png");
        drawSmallPlate(State::Down, kind + "_button_down.png");
        drawSmallPlate(State::Off, kind + "_button_off.png");
    }
}

// The small icons in gold, or in dull grey on a disabled button.
QLinearGradient iconMetal(bool off) {
    // The rectangle is tied to the 20 x 20 icon canvas rather than to the shape's bounds, so the
    // bands sit at the same height on each icon.
    const QRectF r(0, 1, 20, 18);
    return off ? metal(r, QColor(0x9a, 0x98, 0x93), QColor(0x74, 0x72, 0x6d), QColor(0x55, 0x53, 0x4f))
               : goldMetal(r);
}

void drawIcon(const QPainterPath& shape, bool off, const QString& name) {
    save(supersampled(20, 20,
                      [&](QPainter& p) {
                          // Shadow, metal, then outline: the shadow has to lie beneath the shape,
                          // and the thin dark line comes last to keep the edge crisp against the
                          // plate.
                          p.fillPath(shape.translated(0, 0.8), QColor(0, 0, 0, off ? 90 : 140));
                          p.fillPath(shape, iconMetal(off));
                          p.strokePath(shape, QPen(QColor(0x3a, 0x26, 0x0a, off ? 120 : 200), 0.6));
                      }),
         name);
}

QPainterPath gearShape() {
    const QPointF c(10, 10);
    const int teeth = 8;
    QPainterPath gear;
    for (int i = 0; i < teeth * 4; ++i) {
        // Four points per tooth: rise, top, top, fall.
        const double a = (i / double(teeth * 4)) * 2 * M_PI - M_PI / 2;
        const double r = (i % 4 == 1 || i % 4 == 2) ? 9.2 : 6.9;
        const QPointF pt = c + QPointF(std::cos(a) * r, std::sin(a) * r);
        if (i == 0)
            gear.moveTo(pt);
        else
            gear.lineTo(pt);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, 2.9, 2.9);
    // The hole is cut out of the path itself, so the button's plate shows through and drawIcon
    // outlines the inner edge as well.
    return gear.subtracted(hole);
}

QPainterPath wrenchShape() {
    // Drawn upright around the origin, then laid diagonally.
    QPainterPath w;
    w.addRoundedRect(QRectF(-1.7, -2, 3.4, 12.5), 1.7, 1.7);
    QPainterPath head;
    head.addEllipse(QPointF(0, -5.2), 4.6, 4.6);
    QPainterPath jaw;
    jaw.addRect(QRectF(-1.6, -11, 3.2, 5.2));
    // The head is joined on before the jaw is cut. The jaw starts above the head and ends inside
    // it, which leaves a slot that is open at the top.
    w = w.united(head).subtracted(jaw);
    QPainterPath ring;
    ring.addEllipse(QPointF(0, 8.6), 0.9, 0.9);
    w = w.subtracted(ring);
    QTransform t;
    // QTransform applies the last call to the points first: the wrench turns about the origin and
    // is then moved to the middle of the 20 x 20 canvas. In the other order it would swing away
    // from the centre. The head, upright at (0, -5.2), ends up near (13.7, 6.3), at the upper
    // right.
    t.translate(10, 10);
    t.rotate(45);
    return t.map(w);
}

// Retry: an open ring of about three quarters with an arrowhead at its clockwise end.
QPainterPath retryShape() {
    const QPointF c(10, 10);
    const double radius = 6.2;
    QPainterPath arc;
    // Moves to the arc's start first; otherwise arcTo would join it to the path's current point,
    // the origin, with a straight line.
    arc.arcMoveTo(QRectF(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius), 60);
    // Positive angles run anticlockwise in Qt, so the ring goes from 60 degrees round to 330 and
    // leaves the gap at the right.
    arc.arcTo(QRectF(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius), 60, 270);
    QPainterPathStroker stroke;
    stroke.setWidth(2.6);
    stroke.setCapStyle(Qt::FlatCap);
    QPainterPath ring = stroke.createStroke(arc);
    // The arc starts at 60 degrees (upper right); the arrowhead points along the ring's travel.
    const double a = qDegreesToRadians(60.0);
    // Sine is negated because y grows downwards. The point lies on the middle of the ring's band,
    // at about (13.1, 4.6).
    const QPointF tip = c + QPointF(std::cos(a) * radius, -std::sin(a) * radius);
    const QPointF along(std::sin(a), std::cos(a));  // clockwise tangent in screen coordinates
    const QPointF across(std::cos(a), -std::sin(a));
    QPainterPath head;
    // The head's base is 6.8 wide against the ring's 2.6. It is set back by 0.2 so that the two
    // shapes overlap and unite without a seam.
    head.moveTo(tip - along * 0.2 + across * 3.4);
    head.lineTo(tip + along * 4.2);
    head.lineTo(tip - along * 0.2 - across * 3.4);
    head.closeSubpath();
    return ring.united(head);
}

void drawIcons() {
    // The shapes do not depend on the state; only the colours that drawIcon picks do.
    for (bool off : {false, true}) {
        const QString suffix = off ? QStringLiteral("_off.png") : QStringLiteral(".png");
        drawIcon(gearShape(), off, "settings" + suffix);
        drawIcon(wrenchShape(), off, "wrench" + suffix);
        drawIcon(retryShape(), off, "retry" + suffix);
    }
}

void drawCheckbox(bool on) {
    // Both states share the same box and differ in border brightness and tick, so the control does
    // not shift when it is toggled.
    save(supersampled(16, 16,
                      [on](QPainter& p) {
                          const QRectF r(1.5, 1.5, 13, 13);
                          QLinearGradient fill(r.topLeft(), r.bottomLeft());
                          fill.setColorAt(0, QColor(0x0b, 0x0f, 0x18));
                          fill.setColorAt(1, QColor(0x1c, 0x24, 0x36));
                          p.setPen(QPen(on ? GOLD_LIGHT : GOLD, 1.1));
                          p.setBrush(fill);
                          p.drawRoundedRect(r, 2.5, 2.5);
                          if (on) {
                              QPainterPath tick;
                              tick.moveTo(4.3, 8.3);
                              tick.lineTo(7.0, 11.0);
                              tick.lineTo(11.9, 5.0);
                              p.strokePath(tick,
                                           QPen(GOLD_LIGHT, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                          }
                      }),
         on ? "checkbox_on.png" : "checkbox_off.png");
}

void drawArrow() {
    save(supersampled(10, 6,
                      [](QPainter& p) {
                          QPainterPath a;
                          // An open path, stroked rather than filled, gives a chevron. The points
                          // keep 1.2 pixels from the edges to leave room for half the pen width
                          // and its round ends.
                          a.moveTo(1.2, 1.2);
                          a.lineTo(5, 4.8);
                          a.lineTo(8.8, 1.2);
                          p.strokePath(a, QPen(GOLD_LIGHT, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                      }),
         "arrow_down.png");
}

// ---------------------------------------------------------------- emblem and logo

// A faceted azure crystal set in a gold diamond frame, centred on `c`, `h` tall.
void drawGem(QPainter& p, QPointF c, double h) {
    // All lengths and pen widths are fractions of `h`, so the same gem works in the logo at 92
    // pixels and in the smallest icon at about 12.
    const double w = h * 0.74;
    QPolygonF outer(
        {c + QPointF(0, -h / 2), c + QPointF(w / 2, 0), c + QPointF(0, h / 2), c + QPointF(-w / 2, 0)});
    // The crystal is 78 percent of the frame's size, and the rest of the gold stays visible as a
    // border.
    const double k = 0.78;
    QPolygonF inner({c + QPointF(0, -h / 2 * k), c + QPointF(w / 2 * k, 0), c + QPointF(0, h / 2 * k),
                     c + QPointF(-w / 2 * k, 0)});
    p.setPen(QPen(QColor(0x2a, 0x19, 0x04), h * 0.025));
    p.setBrush(goldMetal(outer.boundingRect()));
    p.drawPolygon(outer);

    // The bright centre is moved up and to the left, the same side as the lit facet below, so both
    // agree on where the light comes from.
    QRadialGradient crystal(c + QPointF(-w * 0.08, -h * 0.12), h * 0.42);
    crystal.setColorAt(0.0, QColor(225, 248, 255));
    crystal.setColorAt(0.25, AZURE);
    crystal.setColorAt(0.75, QColor(0x16, 0x5a, 0x9a));
    crystal.setColorAt(1.0, QColor(0x0a, 0x24, 0x48));
    p.setPen(QPen(QColor(0x2a, 0x19, 0x04), h * 0.02));
    p.setBrush(crystal);
    p.drawPolygon(inner);
    // Facets: lines from a raised centre to each corner, one lit face.
    const QPointF top = c + QPointF(0, -h * 0.06);
    // Relies on the corner order of `inner`: top, right, bottom, left. Corners 0 and 3 with the
    // raised centre make the upper left face.
    QPolygonF lit({inner[0], inner[3], top});
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawPolygon(lit);
    p.setPen(QPen(QColor(210, 240, 255, 110), h * 0.012));
    for (const QPointF& v : inner) p.drawLine(top, v);
}

void drawWing(QPainter& p, QPointF root, int side) {
    // Five feathers fanning up and out; outer ones longer and flatter.
    for (int i = 4; i >= 0; --i) {
        // Negative angles point upwards, as y grows downwards. Feather 4 rises at 60 degrees and
        // is 50 long; feather 0 rises at 8 degrees and is 86 long. Counting down paints the long,
        // flat feather last, on top of the others.
        const double angle = qDegreesToRadians(-8.0 - i * 13.0);
        const double len = 50 + (4 - i) * 9;
        const QPointF dir(side * std::cos(angle), std::sin(angle));
        const QPointF normal(-dir.y(), dir.x());
        const QPointF base = root + QPointF(0, i * 3.5);
        const QPointF tip = base + dir * len;
        QPainterPath f;
        f.moveTo(base + normal * 5.5);
        // Two curves make the blade: out to the tip along one side and back along the other, with
        // control points about halfway. Their different offsets make one side fuller.
        f.quadTo(base + dir * (len * 0.55) + normal * 7.5, tip);
        f.quadTo(base + dir * (len * 0.5) - normal * 3.0, base - normal * 4.5);
        f.closeSubpath();
        QLinearGradient g(base, tip);
        g.setColorAt(0, GOLD_LIGHT);
        g.setColorAt(0.5, GOLD);
        g.setColorAt(1, GOLD_DARK.lighter(115));
        p.setPen(QPen(QColor(0x2a, 0x19, 0x04, 220), 1.0));
        p.setBrush(g);
        p.drawPath(f);
        p.setPen(QPen(QColor(255, 245, 210, 90), 0.8));
        p.drawLine(base + dir * 4, base + dir * (len * 0.8));
    }
}

void drawLogo() {
    const int W = 220, H = 170;
    QImage img = canvas(W, H);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Fades out before the image's edges, so no box shows against the window's background.
    QRadialGradient halo(110, 66, 62);
    halo.setColorAt(0, QColor(80, 180, 240, 90));
    halo.setColorAt(0.5, QColor(80, 180, 240, 25));
    halo.setColorAt(1, QColor(80, 180, 240, 0));
    p.fillRect(img.rect(), halo);

    // The wings go first because their roots lie within the gem's outline, so the gem covers the
    // joints.
    drawWing(p, QPointF(96, 70), -1);
    drawWing(p, QPointF(124, 70), 1);
    drawGem(p, QPointF(110, 62), 92);

    QFont font("P052");
    font.setPixelSize(36);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    const QString word = "DROVAN";
    // The advance includes the spacing after the last letter, so those 3 pixels are taken off;
    // left in, the word would sit slightly left of centre. As the width is measured, the word also
    // stays centred if Qt substitutes another font.
    const double width = QFontMetricsF(font).horizontalAdvance(word) - 3;
    QPainterPath text;
    text.addText(QPointF((W - width) / 2, 150), font, word);
    const QRectF box = text.boundingRect();
    // Three translucent copies overlap near the letters, so the shadow is darkest there and thins
    // out downwards.
    for (int i = 3; i >= 1; --i) p.fillPath(text.translated(0, i), QColor(0, 0, 0, 70));
    // Stroked before the fill, which then covers the inner half of the 3-pixel line. About 1.5
    // pixels remain as a rim and the letters keep their full weight.
    p.strokePath(text, QPen(QColor(0x1e, 0x12, 0x03), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.fillPath(text, metal(box, QColor(0xff, 0xf1, 0xc4), GOLD, GOLD_DARK.lighter(120)));
    // Thin rule with end points beneath the word.
    QLinearGradient rule(box.left(), 0, box.right(), 0);
    rule.setColorAt(0, alpha(GOLD, 0));
    rule.setColorAt(0.5, alpha(GOLD_LIGHT, 220));
    rule.setColorAt(1, alpha(GOLD, 0));
    p.setPen(QPen(QBrush(rule), 1.2));
    p.drawLine(QPointF(box.left() - 10, 160.5), QPointF(box.right() + 10, 160.5));
    p.end();
    save(img, "logo.png");
}

// ---------------------------------------------------------------- window icon

QImage iconImage(int size) {
    return supersampled(
        size, size,
        [size](QPainter& p) {
            // Sizes are fractions of the side, except that the frame never gets thinner than 1
            // pixel. At 16 the formula gives 0.56, so the minimum applies; at 256 it gives about
            // 9. The last argument supersamples small icons eightfold, where edges matter most,
            // and large ones twofold to keep the working image modest.
            const double s = size;
            const QRectF r(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
            QLinearGradient bg(r.topLeft(), r.bottomLeft());
            bg.setColorAt(0, QColor(0x22, 0x2d, 0x45));
            bg.setColorAt(1, QColor(0x0b, 0x0f, 0x18));
            p.setPen(QPen(GOLD, std::max(1.0, s * 0.035)));
            p.setBrush(bg);
            p.drawRoundedRect(r, s * 0.2, s * 0.2);
            drawGem(p, QPointF(s / 2, s / 2), s * 0.78);
        },
        size >= 64 ? 2 : 8);
}

// An .ico container with one entry per size: 32-bit DIBs for the small sizes (read by every
// Windows version), PNG for 256, as Windows' own icons do.
void writeIco(const QString& name) {
    // Must run while SCALE is 1. The loops below take each image to be exactly `size` pixels wide
    // and high, and at scale 2 iconImage would return twice that.
    const QList<int> sizes = {16, 24, 32, 48, 64, 256};
    QList<QByteArray> blobs;
    for (int size : sizes) {
        const QImage img = iconImage(size).convertToFormat(QImage::Format_ARGB32);
        QByteArray blob;
        if (size >= 256) {
            QBuffer buf(&blob);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
        } else {
            QDataStream ds(&blob, QIODevice::WriteOnly);
            ds.setByteOrder(QDataStream::LittleEndian);
            // Rows of the one-bit mask are padded to whole groups of 4 bytes: 16, 24 and 32 pixels
            // need 4 bytes, 48 and 64 need 8.
            const int maskRow = ((size + 31) / 32) * 4;
            // The height is given doubled because it counts the colour rows and the mask rows
            // together. For size 16 the data length is 1024 bytes of colour plus 64 of mask, and
            // the blob is 1128 bytes with its 40-byte header.
            ds << quint32(40) << qint32(size) << qint32(size * 2) << quint16(1) << quint16(32) << quint32(0)
               << quint32(size * size * 4 + maskRow * size) << qint32(0) << qint32(0) << quint32(0)
               << quint32(0);
            // Rows are stored from the bottom up and pixels as blue, green, red, alpha; written
            // from the top, the icon would stand on its head.
            for (int y = size - 1; y >= 0; --y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
                for (int x = 0; x < size; ++x)
                    ds << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
                       << quint8(qAlpha(line[x]));
            }
            for (int y = 0; y < size * maskRow; ++y) ds << quint8(0);  // alpha channel rules; empty AND mask
        }
        blobs << blob;
    }
    QByteArray out;
    QDataStream ds(&out, QIODevice::WriteOnly);
    ds.setByteOrder(QDataStream::LittleEndian);
    ds << quint16(0) << quint16(1) << quint16(sizes.size());
    // Image data starts after the 6-byte header and one 16-byte entry per size. With six sizes
    // that is 102, and the second image starts at 102 + 1128 = 1230. The blobs must be appended in
    // the same order as the entries or the offsets point at the wrong image.
    quint32 offset = 6 + 16 * sizes.size();
    for (int i = 0; i < sizes.size(); ++i) {
        // The field is one byte and cannot hold 256, so the format writes that size as 0.
        const quint8 dim = sizes[i] >= 256 ? 0 : sizes[i];
        ds << dim << dim << quint8(0) << quint8(0) << quint16(1) << quint16(32) << quint32(blobs[i].size())
           << offset;
        offset += blobs[i].size();
    }
    for (const QByteArray& b : blobs) out += b;
    // Writes straight into outDir without going through save, so that folder has to exist already.
    // A short write is reported just like a file that cannot be opened.
    QFile f(outDir + "/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
}

// ---------------------------------------------------------------- flags

void stripes(QPainter& p, const QRectF& r, const QList<QColor>& colors, bool vertical) {
    // Colours run from left to right when `vertical` is set and from top to bottom otherwise. Each
    // band is made 0.01 longer than its share so that rounding leaves no hairline between
    // neighbours; the next band covers the excess.
    const int n = colors.size();
    for (int i = 0; i < n; ++i) {
        const QRectF band =
            vertical ? QRectF(r.left() + r.width() * i / n, r.top(), r.width() / n + 0.01, r.height())
                     : QRectF(r.left(), r.top() + r.height() * i / n, r.width(), r.height() / n + 0.01);
        p.fillRect(band, colors[i]);
    }
}

void unionFlag(QPainter& p, const QRectF& r) {
    p.fillRect(r, QColor(0x01, 0x21, 0x69));
    // The clip and pens set below are undone at the end, so drawFlag gets its own clip back for
    // the sheen.
    p.save();
    p.setClipRect(r);
    const double h = r.height();
    const QColor white(0xff, 0xff, 0xff), red(0xc8, 0x10, 0x2e);
    // Painted from back to front: white diagonals, red diagonals, white cross, red cross. The
    // crosses also hide the middle, where the separate red arms meet.
    p.setPen(QPen(white, h * 0.2));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.bottomLeft(), r.topRight());
    // Red saltire, counterchanged: each arm shifted clockwise off the white one.
    const QPointF c = r.center();
    const double shift = h * 0.045;
    p.setPen(QPen(red, h * 0.07));
    const QPointF ends[] = {r.topLeft(), r.topRight(), r.bottomRight(), r.bottomLeft()};
    for (int i = 0; i < 4; ++i) {
        const QPointF e = ends[i];
        QPointF d = e - c;
        const double len = std::hypot(d.x(), d.y());
        // The perpendicular is brought to length 1, so `shift` is a distance in pixels: 0.675 on a
        // flag 15 high.
        const QPointF n(-d.y() / len, d.x() / len);
        const QPointF off = n * (i % 2 == 0 ? shift : -shift);
        p.drawLine(c + off, e + off);
    }
    // White is 0.34 of the height and red 0.2, so at height 15 the red bar is 3 wide with about 1
    // pixel of white on each side.
    p.fillRect(QRectF(r.left(), c.y() - h * 0.17, r.width(), h * 0.34), white);
    p.fillRect(QRectF(c.x() - h * 0.17, r.top(), h * 0.34, h), white);
    p.fillRect(QRectF(r.left(), c.y() - h * 0.1, r.width(), h * 0.2), red);
    p.fillRect(QRectF(c.x() - h * 0.1, r.top(), h * 0.2, h), red);
    p.restore();
}

void turkishFlag(QPainter& p, const QRectF& r) {
    p.fillRect(r, QColor(0xe3, 0x0a, 0x17));
    const double h = r.height();
    const QPointF moon = r.topLeft() + QPointF(h * 0.5, h * 0.5);
    QPainterPath crescent;
    crescent.addEllipse(moon, h * 0.25, h * 0.25);
    QPainterPath bite;
    // The second circle is smaller and moved right by 0.0625 of the height. Its right edge lies at
    // 0.2625, past the outer circle's 0.25, so the cut breaks through and the crescent opens to
    // the right.
    bite.addEllipse(moon + QPointF(h * 0.0625, 0), h * 0.2, h * 0.2);
    crescent = crescent.subtracted(bite);
    QPainterPath star;
    const QPointF sc = moon + QPointF(h * 0.333, 0);
    for (int i = 0; i < 10; ++i) {
        // Ten points, 36 degrees apart, alternate between the outer and inner radius and make five
        // tips. The first lies at 180 degrees, so one tip points left into the crescent.
        const double a = M_PI + i * M_PI / 5;  // one point towards the hoist
        const double rad = (i % 2 == 0) ? h * 0.125 : h * 0.05;
        const QPointF pt = sc + QPointF(std::cos(a) * rad, std::sin(a) * rad);
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    p.fillPath(crescent, Qt::white);
    p.fillPath(star, Qt::white);
}

void czechFlag(QPainter& p, const QRectF& r) {
    stripes(p, r, {QColor(0xff, 0xff, 0xff), QColor(0xd7, 0x14, 0x1a)}, false);
    // Laid over both stripes, with its tip in the middle of the flag.
    QPolygonF wedge({r.topLeft(), QPointF(r.left() + r.width() / 2, r.center().y()), r.bottomLeft()});
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x11, 0x45, 0x7e));
    p.drawPolygon(wedge);
}

void drawFlag(const QString& code, const std::function<void(QPainter&, const QRectF&)>& paint) {
    save(supersampled(
             24, 16,
             [&](QPainter& p) {
                 // Inset by half a pixel so that the outline fits on the canvas. `paint` gets this
                 // rectangle and may leave pens and brushes changed, since the restore below
                 // resets them.
                 const QRectF r(0.5, 0.5, 23, 15);
                 QPainterPath clip;
                 clip.addRoundedRect(r, 1.5, 1.5);
                 p.save();
                 p.setClipPath(clip);
                 paint(p, r);
                 // A light wave across the cloth keeps the flags from looking flat on the dark panel.
                 QLinearGradient sheen(r.topLeft(), r.bottomRight());
                 sheen.setColorAt(0, QColor(255, 255, 255, 60));
                 sheen.setColorAt(0.5, QColor(255, 255, 255, 0));
                 sheen.setColorAt(1, QColor(0, 0, 0, 50));
                 p.fillRect(r, sheen);
                 // The clip has to go before the outline is drawn, or it would cut away the outer
                 // half of the line.
                 p.restore();
                 p.setPen(QPen(QColor(0, 0, 0, 150), 0.6));
                 p.setBrush(Qt::NoBrush);
                 p.drawPath(clip);
             },
             8),
         "lang/" + code + ".png");
}

void drawFlags() {
    drawFlag("en", unionFlag);
    drawFlag("it", [](QPainter& p, const QRectF& r) {
        stripes(p, r, {QColor(0x00, 0x92, 0x46), QColor(0xf1, 0xf2, 0xf1), QColor(0xce, 0x2b, 0x37)}, true);
    });
    drawFlag("ro", [](QPainter& p, const QRectF& r) {
        stripes(p, r, {QColor(0x00, 0x2b, 0x7f), QColor(0xfc, 0xd1, 0x16), QColor(0xce, 0x11, 0x26)}, true);
    });
    drawFlag("tr", turkishFlag);
    drawFlag("cz", czechFlag);
    drawFlag("de", [](QPainter& p, const QRectF& r) {
        stripes(p, r, {QColor(0x00, 0x00, 0x00), QColor(0xdd, 0x00, 0x00), QColor(0xff, 0xce, 0x00)}, false);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen when QGuiApplication is constructed, so this has to come
    // before it. The offscreen one needs no display; a value already set in the environment is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after QGuiApplication, which removes the options it recognises from argc and argv,
    // so what is left is the program's own argument.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);

    // Plain set, drawn for the widgets' sizes.
    writeIco("drovan.ico");
    drawBackground();
    drawLinePattern();
    drawPanel();
    drawLogo();
    drawStartPlate(State::Idle, "start_button_idle.png");
    drawStartPlate(State::Hover, "start_button_hover.png");
    drawStartPlate(State::Down, "start_button_down.png");
    drawStartPlate(State::Off, "start_button_off.png");
    drawPlay(false, "play.png");
    drawPlay(true, "play_off.png");
    drawSmallPlates();
    drawIcons();
    drawCheckbox(false);
    drawCheckbox(true);
    drawArrow();
    drawFlags();

    // "@2x" set for high-DPI screens, only for images stretched over their whole widget or
    // drawn at a fixed icon size. Not for the start plate (Qt takes border-image slices in the
    // image's own pixels, so its corners would halve) nor for the style sheet's "image:"
    // icons (Qt draws a double-size variant at double size there).
    SCALE = 2;
    drawBackground();
    drawLinePattern();
    drawPanel();
    drawLogo();
    drawSmallPlates();
    drawFlags();
    return 0;
}
