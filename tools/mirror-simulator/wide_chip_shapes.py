"""The primaries --shapes widechips adds to a generated store: chip rows much wider than the row.

Each added primary has 10 to 20 secondaries whose chips scroll within the row, with labels of 2
to 6 characters mixed:

- labels one character apart (男士剃须 / 女士剃须, 生抽 / 老抽) and one inside another (口罩 /
  儿童口罩, 咖啡 / 速溶咖啡), often side by side;
- labels beginning with the primary's own label (洗护美妆套装 in 洗护美妆);
- two-character labels beside long ones;
- sections of one product among them.

Two primaries are added among the regular ones; their own random source leaves every other
product of the store as the other shape sets made it.
"""

import random

DESCRIPTION = "two primaries of 10 to 20 secondaries whose chip row scrolls: labels of 2 to 6 " \
              "characters, one character apart or one inside another, some beginning with the primary's"

# primary, [(secondary, product nouns, quantity kind)]. Groups of labels that must stay together
# (one character apart, one inside another) are tuples inside the list; every label has two Han
# characters at least and six at most.
PRIMARIES = [
    ("洗护美妆", [
        (("男士剃须", "剃须刀 剃须泡沫", "count"), ("女士剃须", "女士剃毛器 脱毛膏", "count")),
        (("口罩", "一次性口罩 医用口罩", "count"), ("儿童口罩", "儿童防护口罩 卡通口罩", "count")),
        (("牙刷", "软毛牙刷 竹炭牙刷", "count"), ("电动牙刷", "声波电动牙刷 电动牙刷头", "count")),
        (("面部护理", "洗面奶 保湿面霜", "count"),),
        (("洗护美妆套装", "洗护旅行套装 护肤礼盒", "count"),),
        (("个护好物", "指甲刀 化妆棉", "count"),),
        (("洗发水", "去屑洗发水 控油洗发水", "volume"), ("洗发露", "滋养洗发露 柔顺洗发露", "volume")),
        (("牙膏", "美白牙膏 草本牙膏", "count"),),
        (("沐浴露", "香氛沐浴露 牛奶沐浴露", "volume"),),
        (("身体乳", "保湿身体乳 烟酰胺身体乳", "volume"),),
        (("漱口水", "清新漱口水 薄荷漱口水", "volume"),),
        (("香皂", "檀香香皂 硫磺香皂", "count"),),
        (("防晒", "防晒霜 防晒喷雾", "count"),),
        (("护手霜", "滋润护手霜 玫瑰护手霜", "count"),),
        (("面膜", "补水面膜 清洁泥膜", "count"),),
    ]),
    ("家居日用", [
        (("纸巾", "手帕纸 面巾纸", "count"), ("湿纸巾", "婴儿湿纸巾 酒精湿纸巾", "count")),
        (("保鲜膜", "食品保鲜膜 加厚保鲜膜", "count"), ("保鲜袋", "食品保鲜袋 密封保鲜袋", "count")),
        (("家居日用好物", "粘毛器 挂钩", "count"),),
        (("家居", "桌面收纳盒 防滑衣架", "count"),),
        (("抽纸", "原木抽纸 竹浆抽纸", "count"), ("卷纸", "原生木浆卷纸 无芯卷纸", "count")),
        (("垃圾袋", "加厚垃圾袋 抽绳垃圾袋", "count"),),
        (("洗衣液", "薰衣草洗衣液 除菌洗衣液", "volume"), ("洗衣凝珠", "香氛洗衣凝珠 除螨洗衣凝珠", "count")),
        (("厨房纸", "厨房用纸 吸油纸", "count"),),
        (("柔顺剂", "衣物柔顺剂 留香柔顺剂", "volume"),),
        (("消毒液", "衣物消毒液 地板消毒液", "volume"),),
        (("拖把", "平板拖把 旋转拖把", "count"),),
        (("抹布", "百洁布 洗碗布", "count"),),
        (("雨伞", "折叠雨伞 晴雨伞", "count"),),
        (("电蚊香液", "无味电蚊香液 蚊香液补充装", "count"),),
    ]),
    ("茶叶冲饮", [
        (("咖啡", "挂耳咖啡 冻干咖啡", "count"), ("速溶咖啡", "三合一速溶咖啡 黑咖啡粉", "count")),
        (("花茶", "玫瑰花茶 菊花茶", "weight"), ("花草茶", "洛神花草茶 柠檬草茶", "weight")),
        (("茶叶冲饮礼盒", "茶叶礼盒 冲饮礼盒", "count"),),
        (("茶叶", "散装茶叶 袋泡茶叶", "weight"),),
        (("绿茶", "龙井绿茶 碧螺春", "weight"), ("红茶", "正山小种 祁门红茶", "weight")),
        (("奶茶", "原味奶茶 珍珠奶茶", "count"), ("速溶奶茶", "速溶奶茶粉 港式奶茶粉", "count")),
        (("乌龙茶", "铁观音 大红袍", "weight"),),
        (("麦片", "即食麦片 水果麦片", "weight"), ("燕麦片", "纯燕麦片 高纤燕麦片", "weight")),
        (("蜂蜜", "槐花蜂蜜 百花蜂蜜", "weight"), ("蜂蜜柚子茶", "韩式蜂蜜柚子茶 柚子茶酱", "weight")),
        (("豆浆粉", "原味豆浆粉 黑豆浆粉", "weight"),),
        (("藕粉", "桂花藕粉 坚果藕粉", "weight"),),
        (("柠檬片", "冻干柠檬片 蜂蜜柠檬片", "weight"),),
    ]),
    ("调味酱料", [
        (("生抽", "特级生抽 头道生抽", "volume"), ("老抽", "红烧老抽 草菇老抽", "volume")),
        (("陈醋", "山西陈醋 老陈醋", "volume"), ("香醋", "镇江香醋 糯米香醋", "volume")),
        (("鸡精", "鸡精调料 鲜鸡精", "weight"), ("味精", "纯味精 小包味精", "weight")),
        (("辣椒", "干辣椒 辣椒面", "weight"), ("辣椒酱", "香辣辣椒酱 剁辣椒酱", "weight")),
        (("调味酱料组合", "调味组合装 厨房调料套装", "count"),),
        (("调味", "十三香 五香粉", "weight"),),
        (("白糖", "绵白糖 白砂糖", "weight"), ("红糖", "古法红糖 红糖块", "weight")),
        (("蚝油", "鲜蚝油 蚝油调料", "volume"),),
        (("料酒", "黄酒料酒 去腥料酒", "volume"),),
        (("豆瓣酱", "郫县豆瓣酱 红油豆瓣酱", "weight"),),
        (("火锅底料", "牛油火锅底料 清汤火锅底料", "weight"),),
        (("芝麻酱", "纯芝麻酱 花生芝麻酱", "weight"),),
        (("花椒", "青花椒 大红袍花椒", "weight"),),
    ]),
]


def secondaries(rng, primary, groups):
    """10 to 20 sections drawn from groups: every group of two kept whole and in order, and every
    label that begins with the primary's; the groups shuffled, then a two-character label put
    beside a long one."""
    pairs = [g for g in groups if len(g) > 1 or g[0][0].startswith(primary)]
    singles = [g for g in groups if g not in pairs]
    wanted = rng.randint(10, min(20, sum(len(g) for g in groups)))
    chosen = list(pairs)
    rng.shuffle(singles)
    for group in singles:
        if sum(len(g) for g in chosen) >= wanted:
            break
        chosen.append(group)
    rng.shuffle(chosen)
    flat = [entry for group in chosen for entry in group]
    # A two-character label moved next to a label of five characters or more.
    shorts = [i for i, (label, _, _) in enumerate(flat) if len(label) == 2]
    longs = [i for i, (label, _, _) in enumerate(flat) if len(label) >= 5]
    if shorts and longs:
        entry = flat.pop(rng.choice(shorts))
        at = next(i for i, (label, _, _) in enumerate(flat) if len(label) >= 5)
        flat.insert(at + rng.choice([0, 1]), entry)
    return flat


def add_wide_chip_primaries(primaries, rng_seed, product):
    """Adds two wide primaries among the regular ones. product(rng, nouns, kind) makes one product
    with the store's own generator."""
    rng = random.Random("widechips:%d" % rng_seed)
    added = []
    for label, groups in rng.sample(PRIMARIES, 2):
        sections = secondaries(rng, label, groups)
        # Sections of one product among the others, never all of them.
        singles = set(rng.sample(range(len(sections)), rng.randint(2, 3)))
        entry = {"name": label, "special": False, "secondaries": [], "products": []}
        for index, (name, nouns, kind) in enumerate(sections):
            count = 1 if index in singles else rng.randint(2, 4)
            entry["secondaries"].append({"name": name, "products": [product(rng, nouns.split(), kind) for _ in range(count)]})
        added.append(entry)
    first = 1 if primaries and primaries[0]["name"] == "推荐" else 0
    for entry in added:
        primaries.insert(rng.randint(first, len(primaries)), entry)
