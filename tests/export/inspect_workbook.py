"""Loads a workbook with openpyxl and prints what a reader sees as one JSON object."""
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
result = {
    "sheets": book.sheetnames,
    "freeze": sheet.freeze_panes,
    "filter": sheet.auto_filter.ref,
    "dimensions": sheet.dimensions,
    "widths": {
        letter: {"min": d.min, "max": d.max, "width": d.width}
        for letter, d in sheet.column_dimensions.items()
        if d.customWidth
    },
    "heights": {str(i): d.height for i, d in sheet.row_dimensions.items() if d.height is not None},
    "rows": [],
    "images": [],
}
for row in sheet.iter_rows(min_row=1, max_row=sheet.max_row):
    result["rows"].append(
        [
            {
                "value": cell.value if not hasattr(cell.value, "isoformat") else cell.value.isoformat(),
                "format": cell.number_format,
                "fill": cell.fill.fgColor.rgb if cell.fill.fill_type == "solid" else None,
                "bold": bool(cell.font.b),
                "align": cell.alignment.horizontal,
            }
            for cell in row
        ]
    )
for image in sheet._images:
    anchor = image.anchor
    result["images"].append(
        {
            "format": image.format,
            "width": image.width,
            "height": image.height,
            "from": [anchor._from.col, anchor._from.row, anchor._from.colOff, anchor._from.rowOff],
            "to": [anchor.to.col, anchor.to.row, anchor.to.colOff, anchor.to.rowOff],
        }
    )
print(json.dumps(result, ensure_ascii=False))
