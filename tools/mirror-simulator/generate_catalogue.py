#!/usr/bin/env python3
"""Writes a random store catalogue for mirror-simulator.

The same seed and options always give the same file. Names, categories and store words come
from the lists in words/ next to this script. Usage:

    generate_catalogue.py --seed 7 --products 120 --output store.json

--shapes takes a comma-separated list of shape sets (SHAPE_SETS below); plain adds nothing.
With varied it adds what real stores show besides (see varied_* below): a long
rail, a primary with many chips, tiny and empty sections, a long flat primary, names with
spaces, traditional characters, leading tags, model names and units, names cut with "…",
prices from ¥0.01 to four digits, every sales form and one product in two categories.
"""

import argparse
import json
import os
import random
import sys

import reading_shapes
import wide_chip_shapes

WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "words")


def read_lines(name):
    with open(os.path.join(WORDS, name), encoding="utf-8") as handle:
        return [line.strip() for line in handle if line.strip() and not line.startswith("#")]


def read_categories():
    primaries = {}
    for line in read_lines("categories.txt"):
        primary, secondary, nouns, kind = [part.strip() for part in line.split("/")]
        primaries.setdefault(primary, []).append((secondary, nouns.split(), kind))
    return primaries


def read_store_words():
    words = {}
    for line in read_lines("stores.txt"):
        key, values = line.split(":", 1)
        words[key.strip()] = values.split()
    return words


def quantity(rng, kind):
    # Whole numbers only: a decimal in a name reads as a second price on the detail page.
    if kind == "weight":
        return rng.choice(["500g", "250g", "1kg", "2500g", "约400g", "5斤装", "300g", "2kg", "1500g"])
    if kind == "volume":
        return rng.choice(["250ml×24", "1L", "1800ml", "500ml", "950ml", "5L", "200ml×12", "400g"])
    if kind == "count":
        return rng.choice(["30枚", "10卷", "3包", "6枚", "20枚", "24包"])
    if kind == "piece":
        return rng.choice(["1束", "2盆", "3支装", "1个", "5只装", "1盒"])
    return rng.choice(["550ml×12", "330ml×6", "×12", "500ml×24", "2L", "×6", "5袋装"])


def base_price_cents(rng, kind):
    low, high = {"weight": (390, 8990), "volume": (290, 6990),
                 "count": (590, 3990), "pack": (350, 5990), "piece": (990, 19990)}[kind]
    cents = rng.randint(low, high)
    # Shelf prices end in 0 or 9 tenths, sometimes whole yuan.
    style = rng.random()
    if style < 0.3:
        return max(100, cents // 100 * 100)
    if style < 0.85:
        return cents // 10 * 10
    return cents // 10 * 10 + 9


# What --shapes varied adds. Each entry is used as written; the words are invented.
VARIED_PRIMARIES = [
    # primary, [(secondary, nouns, kind)]; the first has enough secondaries for a chip row
    # that scrolls, the second becomes a long flat list.
    ("酒水", [("啤酒", "精酿啤酒 小麦啤酒 黑啤", "pack"), ("白酒", "浓香白酒 清香白酒", "volume"),
             ("红酒", "干红葡萄酒 甜白葡萄酒", "volume"), ("洋酒", "威士忌 白兰地", "volume"),
             ("黄酒", "花雕酒 加饭酒", "volume"), ("果酒", "青梅酒 荔枝酒", "volume"),
             ("清酒", "纯米清酒 本酿造清酒", "volume"), ("预调酒", "鸡尾酒 柚子苏打酒", "pack"),
             ("米酒", "甜米酒 酒酿", "volume"), ("起泡酒", "莫斯卡托起泡酒 桃红起泡酒", "volume"),
             ("无醇酒", "无醇啤酒 无醇果酒", "pack")]),
    ("文具数码", [("文具", "3M胶带 中性笔 笔记本 A4打印纸", "count"), ("数码配件", "Type-C数据线 USB充电头 蓝牙耳机", "count"),
               ("电池", "5号电池 7号电池", "count")]),
]
# A primary label with an emoji before its words, as stores decorate them.
EMOJI_PRIMARY = ("🍉夏日鲜果", [("西瓜", "麒麟西瓜 无籽西瓜 8424西瓜", "weight"), ("桃李", "水蜜桃 黄油桃 三华李", "weight")])
# Traditional characters the text recognition reads reliably (軋 and 蝦 are not in its alphabet;
# it drops 撻, 雞 and 臘 and reads 鳳 as 鳯, 燒 as 烧), so that a miss is the collector's own.
TRADITIONAL_NOUNS = ["雲吞麵", "魚蛋", "牛肉乾", "雲吞湯", "牛肉麵"]
MODEL_NAME_NOUNS = ["维C含量100mg泡腾片", "iPhone15手机壳", "PD20W快充头", "B族维生素片", "AD钙奶"]
LEADING_TAGS = ["【冰镇】", "【冷藏】", "网红热销：", "【时令】"]
LONG_NAME_TAILS = ["家庭装大份量实惠超值装聚会分享", "加量不加价超值组合限量供应", "整箱批发量贩特惠多规格可选"]
VARIED_SALES = ["月售1.2万+", "已售3千", "88人想买", "月售0", "已售2.5万", "月售1千+"]


def display_width(text):
    """About how wide the card draws text, in 22 px glyphs: Latin letters and digits about half."""
    return sum(0.55 if ord(c) < 128 else 1.0 for c in text)


def wrapped_name(rng, name, brands):
    """name made long enough to wrap to a second line of the card (11 glyphs a line) and short
    enough not to be cut: words inserted before its quantity. None when it cannot be."""
    start = next((i for i, c in enumerate(name) if c.isdigit() or c == "×"), len(name))
    if start > 0 and name[start - 1] == "约":
        start -= 1
    head, tail = name[:start], name[start:]
    if not head or display_width(tail) > 7:
        return None
    if not any(head.startswith(b) for b in brands) and rng.random() < 0.5:
        head = rng.choice(brands) + head
    words = rng.sample(WRAP_WORDS, len(WRAP_WORDS))
    for word in words:
        # Beyond one line, and the second line keeps room for the whole quantity.
        if display_width(head + tail) > 12.5:
            break
        if display_width(head + word + tail) <= 19:
            head += word
    return head + tail if display_width(head + tail) > 12.5 else None


def sales_text(rng):
    form = rng.random()
    if form < 0.5:
        return "月售%d" % rng.choice([rng.randint(1, 99), rng.randint(100, 999), rng.randint(1000, 9999)])
    if form < 0.7:
        return "已售%s万+" % rng.choice(["1", "1.5", "2", "3.2", "5", "10"])
    if form < 0.85:
        return "销量%d" % rng.randint(1, 500)
    if form < 0.93:
        return "月售%d+" % rng.choice([100, 200, 500, 1000, 2000])
    return "%d人想买" % rng.randint(1, 99)


# What the shape sets flat, flatN, secN, tiny and wrap add (see ShapeSets). The flat lists
# hold 6 to 20 products each and, having no headings, show their first card right under the
# chip band.
SHORT_FLAT_PRIMARIES = [("鲜花绿植", "玫瑰花束 向日葵 绿萝盆栽 多肉植物 百合花", "piece"),
                        ("宠物用品", "猫粮 狗粮 猫砂 宠物零食 冻干鸡肉粒", "weight"),
                        ("母婴用品", "婴儿湿巾 纸尿裤 婴儿米粉 儿童牙膏", "count")]
# One label per long flat list, in order; its nouns come from every category.
LONG_FLAT_LABELS = ["整箱量贩", "家庭囤货", "超市百货"]
# One primary per long section: the long section's name and base category, the small ones beside it.
LONG_SECTION_PRIMARIES = [("零食铺子", "零食", "人气零食", ["饼干", "果干", "辣条"]),
                          ("粮油副食", "粮油", "厨房必备", ["杂粮", "干货", "酱菜"]),
                          ("个护清洁", "日用", "家清好物", ["洗护", "口腔", "毛巾"])]
# Emoji U+1F000 and above; the collector stores labels without them.
TINY_PRIMARY = (["🧊", "🥤"], "冰饮", [("汽水", "柠檬汽水 橙味汽水 盐汽水", "pack"), ("果汁", "鲜榨橙汁 苹果汁 西柚汁", "pack"),
                                      ("茶饮", "冰红茶 柠檬茶 乌龙茶", "pack"), ("咖啡", "冷萃咖啡 美式咖啡", "pack"),
                                      ("酸梅汤", "老北京酸梅汤 桂花酸梅汤", "pack"), ("冰块", "食用冰块 冰杯", "count")])
# Words that make a name long enough for a second line; no digits, so the quantity stays the
# name's first number, and no Latin, so that the shape is about layout rather than reading.
WRAP_WORDS = ["家庭分享装", "产地直发", "独立小包装", "冷链配送", "优选好货", "礼盒装", "加量装", "新鲜直达",
              "口感细腻", "无添加", "整箱装", "顺丰包邮", "经典款", "大颗粒"]

# The shape sets --shapes can name, one a line; plain is the store without additions. flatN
# and secN take a product count (60, 150, 300, ...).
SHAPE_SETS = {
    "plain": "the store without additions",
    "varied": "the shapes of real stores listed at the top of this file",
    "flat": "three flat primaries of 6 to 20 products",
    "flatN": "one flat primary of N products",
    "secN": "one section of N products beside small ones",
    "tiny": "a primary with an emoji in its label and sections of one and two products",
    "wrap": "about a third of the names long enough to wrap to two lines",
    "reading": reading_shapes.DESCRIPTION,
    "widechips": wide_chip_shapes.DESCRIPTION,
}


def shape_key(name):
    """The SHAPE_SETS key of a shape set name (flat300 -> flatN), or None."""
    for prefix in ("flat", "sec"):
        size = name[len(prefix):]
        if name.startswith(prefix) and size.isdigit() and int(size) > 0:
            return prefix + "N"
    return name if name in SHAPE_SETS and not name.endswith("N") else None


def parse_shapes(text):
    """A comma-separated list of shape sets, as a set of names."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if shape_key(name) is None]
    if not names or unknown:
        raise argparse.ArgumentTypeError("unknown shape set %s (known: %s)"
                                         % (", ".join(unknown) or repr(text), ", ".join(SHAPE_SETS)))
    return frozenset(names)


class Generator:
    def __init__(self, seed, shapes=frozenset(["plain"])):
        self.rng = random.Random(seed)
        self.seed = seed
        self.shapes = shapes
        self.varied = "varied" in shapes
        self.categories = read_categories()
        self.brands = read_lines("brands.txt")
        self.adjectives = read_lines("adjectives.txt")
        self.promotions = read_lines("promotions.txt")
        self.store_words = read_store_words()
        self.next_id = 1
        self.used_names = set()
        self.used_picture_keys = set()

    def product(self, nouns, kind):
        rng = self.rng
        for _ in range(50):
            parts = []
            if rng.random() < 0.45:
                parts.append(rng.choice(self.brands))
            if rng.random() < 0.6:
                parts.append(rng.choice(self.adjectives))
            parts.append(rng.choice(nouns))
            parts.append(quantity(rng, kind))
            name = "".join(parts)
            if name not in self.used_names and len(name) <= 20:
                break
        if self.varied:
            name = self.varied_name(name, nouns, kind)
        self.used_names.add(name)
        regular = base_price_cents(rng, kind)
        activity = None
        if rng.random() < 0.4:
            activity = max(50, int(regular * rng.uniform(0.55, 0.92)) // 10 * 10)
            if activity >= regular:
                activity = None
        if self.varied:
            regular, activity = self.varied_prices(regular, activity)
        product = {
            "id": "p%04d" % self.next_id,
            "name": name,
            "priceCents": regular,
            "activityPriceCents": activity,
            "sales": rng.choice(VARIED_SALES) if self.varied and rng.random() < 0.3 else sales_text(rng),
            "promotion": rng.choice(self.promotions) if rng.random() < 0.25 else None,
            "pictureSeed": self.picture_seed(),
        }
        self.next_id += 1
        return product

    def varied_name(self, name, nouns, kind):
        """Now and then one of the forms real names take; always a name not used before."""
        rng = self.rng
        form = rng.random()
        if form < 0.08:
            candidate = rng.choice(self.brands) + " " + rng.choice(nouns) + " " + quantity(rng, kind)
        elif form < 0.14:
            candidate = rng.choice(TRADITIONAL_NOUNS) + quantity(rng, "weight")
        elif form < 0.22:
            candidate = rng.choice(LEADING_TAGS) + name
        elif form < 0.28:
            candidate = rng.choice(MODEL_NAME_NOUNS) + rng.choice(["", "×2", "3包"])
        elif form < 0.34:
            # Too long for two lines: the card cuts it with "…".
            candidate = rng.choice(self.brands) + rng.choice(nouns) + rng.choice(LONG_NAME_TAILS) + quantity(rng, kind)
        else:
            return name
        return name if candidate in self.used_names else candidate

    def varied_prices(self, regular, activity):
        rng = self.rng
        form = rng.random()
        if form < 0.05:
            return 1, None
        if form < 0.1:
            return rng.randint(2, 99), None
        if form < 0.18:
            # Four digits before the point, sometimes with an activity price.
            regular = rng.randint(1000, 9999) * 100 + rng.choice([0, 0, 9, 45, 90])
            return regular, (regular * 8 // 10 // 10 * 10 if rng.random() < 0.5 else None)
        return regular, activity

    def picture_seed(self):
        # The simulator tells pictures apart by a seed's low 16 bits: keep those unique.
        while True:
            seed = self.rng.randint(1, 2**31 - 1)
            if seed & 0xFFFF not in self.used_picture_keys:
                self.used_picture_keys.add(seed & 0xFFFF)
                return seed

    def varied_sections(self, sections):
        """The extra primaries: many chips, a long flat list, an emoji label."""
        rng = self.rng
        extra = [(p, [(sec, nouns.split(), kind) for sec, nouns, kind in secs])
                 for p, secs in VARIED_PRIMARIES + [EMOJI_PRIMARY]]
        sections = list(sections)
        for entry in extra:
            sections.insert(rng.randint(0, len(sections)), entry)
        # One regular primary shows a single flat list.
        self.flat_primary = VARIED_PRIMARIES[1][0]
        return sections

    def varied_counts(self, sections, count_of):
        rng = self.rng
        many_chips = VARIED_PRIMARIES[0][0]
        for primary, secs in sections:
            names = [s[0] for s in secs]
            if primary == self.flat_primary:
                total = rng.randint(15, 25)
                for i, name in enumerate(names):
                    count_of[(primary, name)] = total // len(names) + (1 if i < total % len(names) else 0)
            elif primary == many_chips:
                for name in names:
                    count_of[(primary, name)] = rng.randint(1, 3)
                # The first section is empty, another holds one product.
                count_of[(primary, names[0])] = 0
                count_of[(primary, names[3])] = 1
        # A section of one product elsewhere too.
        others = [(p, s[0]) for p, secs in sections if p not in (many_chips, self.flat_primary) for s in secs]
        count_of[rng.choice(others)] = 1

    def varied_extras(self, primaries):
        """One product listed in a second category as well."""
        rng = self.rng
        regular = [p for p in primaries if not p["special"] and p["secondaries"]]
        first, second = rng.sample(regular, 2)
        source = rng.choice([s for s in first["secondaries"] if s["products"] and s["name"] != "预售"])
        target = rng.choice([s for s in second["secondaries"] if s["name"] != "预售"])
        copy = dict(rng.choice(source["products"]))
        copy["id"] = "p%04d" % self.next_id
        self.next_id += 1
        target["products"].append(copy)

    def store_name(self):
        rng = self.rng
        words = self.store_words
        name = rng.choice(words["stems"]) + rng.choice(words["types"])
        if rng.random() < 0.8:
            name += "（%s）" % rng.choice(words["places"])
        return name

    def catalogue(self, product_count, primary_count, specials):
        rng = self.rng
        names = list(self.categories.keys())
        rng.shuffle(names)
        names = names[:max(1, min(primary_count, len(names)))]
        # Spread the products over the regular secondaries, at least two per section.
        sections = []
        for primary in names:
            chosen = list(self.categories[primary])
            rng.shuffle(chosen)
            keep = rng.randint(min(2, len(chosen)), len(chosen))
            sections.append((primary, chosen[:keep]))
        slots = [(p, s) for p, secs in sections for s in secs]
        special_share = max(2, product_count // 12) if specials else 0
        regular_count = max(2 * len(slots), product_count - special_share * len(specials))
        counts = [2] * len(slots)
        for _ in range(regular_count - 2 * len(slots)):
            counts[rng.randrange(len(slots))] += 1
        count_of = {(p, s[0]): c for (p, s), c in zip(slots, counts)}

        if self.varied:
            sections = self.varied_sections(sections)
            slots = [(p, s) for p, secs in sections for s in secs]
            count_of = {key: count_of.get(key, rng.randint(1, 3)) for key in
                        [(p, s[0]) for p, secs in sections for s in secs]}
            self.varied_counts(sections, count_of)

        primaries = []
        all_kinds = [(nouns, kind) for secs in self.categories.values() for _, nouns, kind in secs]
        for special in specials:
            items = [self.product(*rng.choice(all_kinds)) for _ in range(special_share)]
            primaries.append({"name": special, "special": True, "secondaries": [], "products": items})
        presale_done = False
        for primary, secs in sections:
            entry = {"name": primary, "special": False, "secondaries": [], "products": []}
            flat = primary == self.flat_primary if self.varied else len(secs) >= 3 and rng.random() < 0.15
            if flat:
                # A primary without chips: one flat list.
                for secondary, nouns, kind in secs:
                    entry["products"] += [self.product(nouns, kind)
                                          for _ in range(count_of[(primary, secondary)])]
            else:
                for secondary, nouns, kind in secs:
                    entry["secondaries"].append({
                        "name": secondary,
                        "products": [self.product(nouns, kind)
                                     for _ in range(count_of[(primary, secondary)])]})
                if specials and not presale_done and "预售" in specials:
                    # One presale chip inside a regular primary.
                    nouns, kind = secs[0][1], secs[0][2]
                    entry["secondaries"].append({
                        "name": "预售", "products": [self.product(nouns, kind) for _ in range(2)]})
                    presale_done = True
            primaries.append(entry)
        if self.varied:
            self.varied_extras(primaries)
        # The recommended row comes first, the other special rows between the regular ones.
        ordered = [p for p in primaries if p["name"] == "推荐"]
        regular = [p for p in primaries if not p["special"]]
        others = [p for p in primaries if p["special"] and p["name"] != "推荐"]
        for special in others:
            regular.insert(rng.randint(0, len(regular)), special)
        ordered += regular
        result = {
            "store": {"name": self.store_name(), "reviewCount": rng.randint(10, 999)},
            "primaries": ordered,
        }
        ShapeSets(self).apply(ordered)
        return result


class ShapeSets:
    """The shape sets after plain and varied. Each draws from a generator of its own and adds
    its products after the store's, so a store with a shape set is the store without it plus
    what the set adds (or, for wrap, with some names made longer)."""

    def __init__(self, generator):
        self.generator = generator
        self.shapes = generator.shapes
        self.seed = generator.seed

    def apply(self, primaries):
        def sizes(prefix):
            return sorted(int(name[len(prefix):]) for name in self.shapes if shape_key(name) == prefix + "N")
        if "flat" in self.shapes:
            self.short_flats(primaries)
        for i, size in enumerate(sizes("flat")):
            self.long_flat(primaries, i, size)
        for i, size in enumerate(sizes("sec")):
            self.long_section(primaries, i, size)
        if "tiny" in self.shapes:
            self.tiny(primaries)
        if "wrap" in self.shapes:
            self.wrap(primaries)
        if "reading" in self.shapes:
            reading_shapes.add_reading_shapes(primaries, self.seed, sales_text)
        if "widechips" in self.shapes:
            wide_chip_shapes.add_wide_chip_primaries(
                primaries, self.seed, lambda rng, nouns, kind: self.products(rng, 1, [(nouns, kind)])[0])

    def rng(self, name):
        # A string seed gives the same sequence on every run and Python.
        return random.Random("%s:%d" % (name, self.seed))

    def products(self, rng, count, kinds):
        """count products drawn by rng from [(nouns, kind)], made by the store's own product()."""
        generator = self.generator
        kept, generator.rng = generator.rng, rng
        try:
            return [generator.product(*rng.choice(kinds)) for _ in range(count)]
        finally:
            generator.rng = kept

    @staticmethod
    def insert(rng, primaries, entry):
        # Among the rows after 推荐, which stays first.
        first = 1 if primaries and primaries[0]["name"] == "推荐" else 0
        primaries.insert(rng.randint(first, len(primaries)), entry)

    def short_flats(self, primaries):
        rng = self.rng("flat")
        counts = [rng.randint(6, 9), rng.randint(10, 14), rng.randint(15, 20)]
        rng.shuffle(counts)
        for (label, nouns, kind), count in zip(SHORT_FLAT_PRIMARIES, counts):
            entry = {"name": label, "special": False, "secondaries": [],
                     "products": self.products(rng, count, [(nouns.split(), kind)])}
            self.insert(rng, primaries, entry)

    def long_flat(self, primaries, index, size):
        rng = self.rng("flat%d" % size)
        kinds = [(nouns, kind) for secs in self.generator.categories.values() for _, nouns, kind in secs]
        label = LONG_FLAT_LABELS[index % len(LONG_FLAT_LABELS)] + ("" if index < len(LONG_FLAT_LABELS) else str(index))
        entry = {"name": label, "special": False, "secondaries": [], "products": self.products(rng, size, kinds)}
        self.insert(rng, primaries, entry)

    def long_section(self, primaries, index, size):
        rng = self.rng("sec%d" % size)
        label, base, long_name, small_names = LONG_SECTION_PRIMARIES[index % len(LONG_SECTION_PRIMARIES)]
        if index >= len(LONG_SECTION_PRIMARIES):
            label += str(index)
        kinds = [(nouns, kind) for _, nouns, kind in self.generator.categories[base]]
        # The long section between small ones, so its heading and the next are both passed.
        names = rng.sample(small_names, 2)
        names.insert(1, long_name)
        secondaries = [{"name": name, "products": self.products(rng, size if name == long_name else rng.randint(2, 5), kinds)}
                       for name in names]
        self.insert(rng, primaries, {"name": label, "special": False, "secondaries": secondaries, "products": []})

    def tiny(self, primaries):
        rng = self.rng("tiny")
        emojis, words, sections = TINY_PRIMARY
        emoji = rng.choice(emojis)
        label = emoji + words if rng.random() < 0.5 else words + emoji
        # Ones and twos, both present.
        counts = [1, 2] + [rng.choice([1, 2]) for _ in sections[2:]]
        rng.shuffle(counts)
        secondaries = [{"name": name, "products": self.products(rng, count, [(nouns.split(), kind)])}
                       for (name, nouns, kind), count in zip(sections, counts)]
        self.insert(rng, primaries, {"name": label, "special": False, "secondaries": secondaries, "products": []})

    def wrap(self, primaries):
        rng = self.rng("wrap")
        generator = self.generator
        for primary in primaries:
            for product in primary["products"] + [p for s in primary["secondaries"] for p in s["products"]]:
                if rng.random() >= 0.35:
                    continue
                name = wrapped_name(rng, product["name"], generator.brands)
                if name and name not in generator.used_names:
                    generator.used_names.add(name)
                    product["name"] = name


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--products", type=int, default=120, help="approximate product count")
    parser.add_argument("--primaries", type=int, default=8, help="regular primary categories")
    parser.add_argument("--no-specials", action="store_true",
                        help="leave out the 推荐, 神价, 活动 and 预售 rows")
    parser.add_argument("--shapes", type=parse_shapes, default=frozenset(["plain"]),
                        help="comma-separated shape sets: " + "; ".join("%s: %s" % item for item in SHAPE_SETS.items()))
    parser.add_argument("--output", default="-")
    args = parser.parse_args(argv)
    specials = [] if args.no_specials else ["推荐", "神价秒杀", "活动专区", "预售"]
    catalogue = Generator(args.seed, args.shapes).catalogue(args.products, args.primaries, specials)
    text = json.dumps(catalogue, ensure_ascii=False, indent=1) + "\n"
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8") as handle:
            handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
