"""Prints an exported workbook's product rows and picture anchors as one JSON object."""
import json
import os
import sys

import openpyxl

path = sys.argv[1]
sheet = openpyxl.load_workbook(path).active
rows = list(sheet.iter_rows(values_only=True))
header, body = rows[0], rows[1:]
products = []
for values in body:
    row = dict(zip(header, values))
    picture = row["商品图片路径"] or ""
    products.append({
        "store": row["门店"],
        "primary": row["一级分类"] or "",
        "secondary": row["二级分类"] or "",
        "name": row["商品名称"],
        "price": row["原价"],
        "activity": row["活动价"],
        "sales": row["销量原文"],
        "pictureFile": bool(picture) and os.path.isfile(os.path.join(os.path.dirname(path), picture)),
    })
anchors = sorted([image.anchor._from.row, image.anchor._from.col] for image in sheet._images)
print(json.dumps({"header": list(header), "products": products, "pictureAnchors": anchors}, ensure_ascii=False))
