"""The cards --shapes reading adds to a generated store: cards that are hard to read right.

- wrapped names whose first line starts with digits or Latin letters ("10000mAh迷你充电宝自" /
  "带线");
- struck regular prices of one digit ("¥5" beside a struck "¥6");
- activity prices of three and four digits with one decimal beside a struck price ("¥103.8"
  beside "¥130");
- sections of a single product in the middle of a primary (in the added primaries and in one
  regular primary of the store);
- names with the rarer characters of the goods such stores sell (氮化镓, 鹌鹑, 藜麦, 荸荠, 螺蛳粉).

Two primaries are added among the regular ones; their own random source leaves every other
product of the store as the other shape sets made it.
"""

import random

DESCRIPTION = "cards hard to read right: wrapped Latin/digit names, one-digit struck prices, " \
              "decimal activity prices, one-product middle sections, rarer characters"

# Names wrapped over two lines whose first line starts with digits or Latin letters. Whole
# numbers only: a decimal in a name reads as a second price on the detail page.
DIGITAL_PRIMARY = ("数码电器", [
    ("充电宝", ["10000mAh迷你充电宝自带线", "20000mAh大容量充电宝双向快充", "5000mAh磁吸无线充电宝超薄款",
             "PD20W快充充电宝小巧便携款"]),
    ("充电器", ["65W氮化镓充电器双口快充头", "PD30W氮化镓快充头折叠插脚", "120W氮化镓多口充电器桌面款",
             "USB三口充电器旅行便携装"]),
    ("数据线", ["Type-C快充数据线编织款1米", "USB转Type-C数据线加长款2米", "PD快充线双头Type-C编织款"]),
    ("耳机音箱", ["TWS真无线蓝牙耳机降噪款", "HIFI有线耳机入耳式带麦克风", "LED氛围灯蓝牙音箱小巧便携"]),
    ("电池", ["AA碱性电池家用遥控器专用8粒", "AAA七号电池儿童玩具专用4粒", "CR2032纽扣电池汽车钥匙用"]),
])

# Rarer characters of groceries, each in the recognition networks' alphabet.
FOODS_PRIMARY = ("特色食材", [
    ("杂粮", ["三色藜麦500g", "有机藜麦米1kg", "东北粳米5kg", "苦荞麦茶250g", "薏米芡实粉500g", "青稞麦片1kg"]),
    ("鲜蔬", ["新鲜荸荠500g", "去皮荸荠马蹄300g", "有机莴笋500g", "嫩茭白300g", "新鲜荠菜250g", "茼蒿菜300g"]),
    ("河海鲜", ["冰鲜鳕鱼块400g", "鲅鱼水饺500g", "鲜活蛏子500g", "鲜活鳜鱼约600g", "花蛤蛤蜊500g", "鲜活鲈鱼约500g"]),
    ("特色速食", ["柳州螺蛳粉3包", "广西螺蛳粉加辣5包", "醪糟汤圆400g", "红糖糍粑300g", "鲜肉馄饨500g", "桂林米粉3包"]),
    ("禽蛋", ["鹌鹑蛋20枚", "卤味鹌鹑蛋30枚", "散养鹧鸪1只", "乳鸽2只装", "五香鹌鹑蛋10枚"]),
])


def struck_prices(rng, form):
    """(regular, activity) in cents for one of the price shapes."""
    if form == "one-digit struck":
        regular = rng.randint(2, 9) * 100
        activity = rng.choice([regular - 100, regular - 50, regular - 10, regular - 120])
        return regular, max(10, activity)
    if form == "three-digit activity":
        regular = rng.choice([rng.randint(110, 999) * 100, rng.randint(110, 999) * 100 + 90])
        activity = rng.randint(100, regular // 100 - 1) * 100 + rng.randint(1, 9) * 10
        return regular, activity
    if form == "four-digit activity":
        regular = rng.randint(1100, 9999) * 100
        activity = rng.randint(1000, regular // 100 - 1) * 100 + rng.randint(1, 9) * 10
        return regular, activity
    cents = rng.randint(290, 6990) // 10 * 10
    return cents, None


PRICE_FORMS = ["one-digit struck", "three-digit activity", "four-digit activity", "plain"]


def used_in(primaries):
    """Product ids, names and picture keys the store already has."""
    ids, names, keys = [], set(), set()
    for primary in primaries:
        products = list(primary.get("products", []))
        for secondary in primary.get("secondaries", []):
            products += secondary["products"]
        for product in products:
            ids.append(int(product["id"][1:]))
            names.add(product["name"])
            keys.add(product["pictureSeed"] & 0xFFFF)
    return max(ids, default=0), names, keys


def add_reading_shapes(primaries, seed, sales_text):
    """Adds the two primaries of reading shapes and a one-product middle section."""
    rng = random.Random("reading-%d" % seed)
    last_id, names, keys = used_in(primaries)
    # Every price shape is on every store, twice; the rest of the prices at random.
    forms_first = list(PRICE_FORMS[:3]) * 2
    rng.shuffle(forms_first)

    def product(name):
        nonlocal last_id
        last_id += 1
        form = forms_first.pop() if forms_first else rng.choice(PRICE_FORMS + ["plain"] * 3)
        regular, activity = struck_prices(rng, form)
        while True:
            picture = rng.randint(1, 2**31 - 1)
            if picture & 0xFFFF not in keys:
                keys.add(picture & 0xFFFF)
                break
        names.add(name)
        return {
            "id": "p%04d" % last_id,
            "name": name,
            "priceCents": regular,
            "activityPriceCents": activity,
            "sales": sales_text(rng),
            "promotion": None,
            "pictureSeed": picture,
        }

    added = []
    for label, sections in (DIGITAL_PRIMARY, FOODS_PRIMARY):
        chosen = [(name, [n for n in pool if n not in names]) for name, pool in sections]
        chosen = [(name, pool) for name, pool in chosen if pool]
        # A section of one product neither first nor last.
        single = rng.randint(1, len(chosen) - 2)
        entry = {"name": label, "special": False, "secondaries": [], "products": []}
        for index, (name, pool) in enumerate(chosen):
            count = 1 if index == single else rng.randint(2, min(4, len(pool)))
            entry["secondaries"].append({"name": name, "products": [product(n) for n in rng.sample(pool, count)]})
        added.append(entry)

    regular = [p for p in primaries if not p.get("special") and len(p.get("secondaries", [])) >= 3]
    if regular:
        # A regular primary's middle section keeps one product only.
        target = rng.choice(regular)
        middle = [s for s in target["secondaries"][1:-1] if s["name"] != "预售" and len(s["products"]) >= 1]
        if middle:
            section = rng.choice(middle)
            section["products"] = section["products"][:1]
    first = 1 if primaries and primaries[0]["name"] == "推荐" else 0
    for entry in added:
        primaries.insert(rng.randint(first, len(primaries)), entry)
