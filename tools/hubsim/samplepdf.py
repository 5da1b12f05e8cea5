"""Small one-page PDF 1.4 documents of a shop order, written by hand.

The hub simulator sends these as print jobs and as test pages. They use only
the standard Helvetica fonts, so any PDF reader and every CUPS filter can
render them. Output is deterministic: the same arguments give the same bytes.
"""

MM = 72.0 / 25.4  # points per millimetre

# Page sizes in points.
A4 = (595.28, 841.89)
LETTER = (612.0, 792.0)
LABEL_4X6 = (288.0, 432.0)

KINDS = ("packing-slip", "label", "invoice", "test-page")

_ITEMS = (
    ("SKU-1001", "Linen tote bag, natural", 2, "18.00"),
    ("SKU-2040", "Ceramic mug, 350 ml", 1, "14.50"),
    ("SKU-3310", "Beeswax candle, small", 3, "7.90"),
)


def size_from_tenths_mm(width, height):
    """Page size in points from a width and height in tenths of a millimetre."""
    return (width / 10.0 * MM, height / 10.0 * MM)


def _pdf_text(text):
    """A PDF literal string body in WinAnsi: unsupported characters become '?'."""
    raw = text.encode("cp1252", errors="replace")
    out = bytearray()
    for b in raw:
        if b in (0x28, 0x29, 0x5C):  # ( ) \ must be escaped
            out += b"\\" + bytes([b])
        elif b < 0x20 or b == 0x7F:
            out += b"?"
        else:
            out.append(b)
    return bytes(out)


class _Canvas:
    """Collects page content operators."""

    def __init__(self):
        self.ops = []

    def text(self, x, y, s, size=11, bold=False):
        font = "/F2" if bold else "/F1"
        self.ops.append(b"BT %s %.2f Tf %.2f %.2f Td (%s) Tj ET" % (
            font.encode(), size, x, y, _pdf_text(s)))

    def line(self, x1, y1, x2, y2, width=0.8):
        self.ops.append(b"%.2f w %.2f %.2f m %.2f %.2f l S" % (width, x1, y1, x2, y2))

    def rect(self, x, y, w, h, fill=False, width=0.8):
        op = b"f" if fill else b"S"
        self.ops.append(b"%.2f w %.2f %.2f %.2f %.2f re %s" % (width, x, y, w, h, op))

    def content(self):
        return b"\n".join(self.ops) + b"\n"


def _packing_slip(c, w, h, order, title):
    m = 15 * MM
    top = h - m
    c.text(m, top - 20, title or "Packing slip", size=22, bold=True)
    c.text(w - m - 150, top - 20, "Order " + order, size=14, bold=True)
    c.text(m, top - 50, "Velpadro Demo Shop", size=11)
    c.text(m, top - 64, "12 Harbour Street, Springfield", size=9)
    c.text(m, top - 100, "Ship to", size=11, bold=True)
    for i, s in enumerate(("Alex Example", "4 Sample Road", "Riverton 10001")):
        c.text(m, top - 116 - 14 * i, s, size=10)
    y = top - 190
    c.line(m, y, w - m, y)
    c.text(m, y - 16, "SKU", size=10, bold=True)
    c.text(m + 90, y - 16, "Item", size=10, bold=True)
    c.text(w - m - 40, y - 16, "Qty", size=10, bold=True)
    c.line(m, y - 24, w - m, y - 24)
    for i, (sku, name, qty, _) in enumerate(_ITEMS):
        yy = y - 42 - 18 * i
        c.text(m, yy, sku, size=10)
        c.text(m + 90, yy, name, size=10)
        c.text(w - m - 35, yy, str(qty), size=10)
    c.text(m, m, "Thank you for your order " + order + "!", size=10)


def _label(c, w, h, order, title):
    m = 6 * MM
    c.rect(m, m, w - 2 * m, h - 2 * m, width=1.5)
    c.text(m + 8, h - m - 22, title or "Shipping label", size=12, bold=True)
    c.text(m + 8, h - m - 50, "FROM: Velpadro Demo Shop", size=8)
    c.text(m + 8, h - m - 61, "12 Harbour Street, Springfield", size=8)
    c.line(m, h - m - 72, w - m, h - m - 72)
    c.text(m + 8, h - m - 95, "SHIP TO:", size=10, bold=True)
    for i, s in enumerate(("ALEX EXAMPLE", "4 SAMPLE ROAD", "RIVERTON 10001")):
        c.text(m + 8, h - m - 115 - 16 * i, s, size=13, bold=True)
    c.line(m, h - m - 170, w - m, h - m - 170)
    c.text(m + 8, h - m - 195, "ORDER " + order, size=16, bold=True)
    # A barcode-like pattern made from the order name, so labels differ.
    x = m + 10.0
    base = m + 40
    seed = sum(order.encode("utf-8")) or 1
    while x < w - m - 12:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        bar = 1.0 + (seed >> 16) % 3
        c.rect(x, base, bar, 80, fill=True, width=0)
        x += bar + 1.0 + (seed >> 8) % 3
    c.text(m + 10, m + 22, "TRACKING 1Z 999 AA1 0123 4567 84", size=8)


def _invoice(c, w, h, order, title):
    m = 18 * MM
    top = h - m
    c.text(m, top - 20, title or "Invoice", size=24, bold=True)
    c.text(w - m - 170, top - 16, "Invoice for order " + order, size=11, bold=True)
    c.text(w - m - 170, top - 32, "Date 2026-01-15", size=10)
    c.text(m, top - 60, "Velpadro Demo Shop, 12 Harbour Street, Springfield", size=9)
    c.text(m, top - 96, "Bill to", size=11, bold=True)
    c.text(m, top - 112, "Alex Example, 4 Sample Road, Riverton 10001", size=10)
    y = top - 150
    c.rect(m, y - 22, w - 2 * m, 22)
    c.text(m + 6, y - 15, "Item", size=10, bold=True)
    c.text(w - m - 150, y - 15, "Qty", size=10, bold=True)
    c.text(w - m - 70, y - 15, "Amount", size=10, bold=True)
    total = 0.0
    for i, (_, name, qty, price) in enumerate(_ITEMS):
        yy = y - 40 - 18 * i
        amount = qty * float(price)
        total += amount
        c.text(m + 6, yy, name, size=10)
        c.text(w - m - 145, yy, str(qty), size=10)
        c.text(w - m - 70, yy, "%.2f" % amount, size=10)
    yy = y - 40 - 18 * len(_ITEMS) - 10
    c.line(w - m - 160, yy + 10, w - m, yy + 10)
    c.text(w - m - 150, yy - 6, "Total", size=11, bold=True)
    c.text(w - m - 70, yy - 6, "%.2f" % total, size=11, bold=True)


def _test_page(c, w, h, order, title):
    m = min(w, h) * 0.06
    c.rect(m, m, w - 2 * m, h - 2 * m, width=2)
    c.text(m + 12, h - m - 30, "Velpadro test page", size=18, bold=True)
    c.text(m + 12, h - m - 52, title or "Document", size=12)
    c.text(m + 12, h - m - 72, "Made from order " + order, size=12)
    c.text(m + 12, h - m - 92, "Page %.0f x %.0f mm" % (w / MM, h / MM), size=10)


_LAYOUTS = {
    "packing-slip": (_packing_slip, A4),
    "label": (_label, LABEL_4X6),
    "invoice": (_invoice, A4),
    "test-page": (_test_page, A4),
}


def default_size(kind):
    return _LAYOUTS[kind][1]


def make_pdf(kind="packing-slip", order="#1001", size=None, title=None, pad=0):
    """One-page PDF 1.4 of the given kind with the order name on it.

    size is (width, height) in points (the kind's own size when None); title
    replaces the page heading; pad adds an unused stream of that many bytes, to
    make large jobs that are still valid PDFs.
    """
    if kind not in _LAYOUTS:
        raise ValueError("unknown document kind %r (one of %s)" % (kind, ", ".join(KINDS)))
    layout, own = _LAYOUTS[kind]
    w, h = size or own
    if w <= 0 or h <= 0:
        raise ValueError("page size must be positive")
    canvas = _Canvas()
    layout(canvas, w, h, order, title)
    content = canvas.content()

    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] "
        b"/Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> /Contents 6 0 R >>" % (w, h),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n%sendstream" % (len(content), content),
        # Document information uses another encoding than page text: keep it ASCII.
        b"<< /Title (%s) /Producer (velpadro-hubsim) >>" % _pdf_text(
            ("%s %s" % (title or kind, order)).encode("ascii", "replace").decode()),
    ]
    if pad > 0:
        filler = (b"% velpadro filler\n" * (pad // 18 + 1))[:pad]
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(filler) + 1, filler))

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for num, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n" % (len(objects) + 1)
    out += b"0000000000 65535 f \n"
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 7 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


def main(argv=None):
    import argparse
    import sys

    p = argparse.ArgumentParser(prog="velpadro-hubsim pdf",
                                description="Write a sample order document as PDF.")
    p.add_argument("--kind", choices=KINDS, default="packing-slip")
    p.add_argument("--order", default="#1001", help="order name printed on the page")
    p.add_argument("--title", help="page heading instead of the kind's own")
    p.add_argument("--pad", type=int, default=0, help="add this many filler bytes")
    p.add_argument("-o", "--output", required=True, help="file to write ('-': stdout)")
    a = p.parse_args(argv)
    data = make_pdf(a.kind, a.order, title=a.title, pad=a.pad)
    if a.output == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(a.output, "wb") as f:
            f.write(data)
    return 0
