#!/usr/bin/python3
"""Rewrites the text detection and recognition graphs so that OpenCV 4.6 DNN can load them.

usage: prepare_ocr_models.py <assets folder of the model package> <output folder> [widths...]

Detection: three-input Clip nodes become the attribute form (min/max).
Recognition: one graph per static input width [1, 3, 48, W]; the shape arithmetic is folded
into constants, every Mul by a 1-D weight (layer norm scales) becomes a MatMul by the
diagonal matrix, and Constant nodes move into the initializers.
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

DETECTION = "ch_PP-OCRv4_det_infer.onnx"
RECOGNITION = "ch_PP-OCRv4_rec_infer.onnx"
KEYS = "ppocr_keys_v1.txt"
DEFAULT_WIDTHS = [96, 160, 256, 384, 640, 1280]


def constants_of(graph):
    values = {init.name: numpy_helper.to_array(init) for init in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            values[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    return values


def constants_to_initializers(graph):
    kept = []
    for node in graph.node:
        if node.op_type == "Constant":
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            graph.initializer.append(tensor)
        else:
            kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def remove_unused(graph):
    used = {name for node in graph.node for name in node.input}
    used.update(out.name for out in graph.output)
    kept = [init for init in graph.initializer if init.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)


def clips_to_attributes(graph):
    values = constants_of(graph)
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) == 1:
            continue
        bounds = list(node.input[1:]) + [""] * (3 - len(node.input))
        lo = float(values[bounds[0]].reshape(-1)[0]) if bounds[0] else float(np.finfo(np.float32).min)
        hi = float(values[bounds[1]].reshape(-1)[0]) if bounds[1] else float(np.finfo(np.float32).max)
        first = node.input[0]
        del node.input[:]
        node.input.append(first)
        node.attribute.extend([helper.make_attribute("min", lo), helper.make_attribute("max", hi)])


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def evaluate(node, inputs, shapes):
    """Numpy evaluation of the small shape-arithmetic ops; None when not foldable."""
    op = node.op_type
    if op == "Shape":
        shape = shapes.get(node.input[0])
        if shape is None or any(d is None for d in shape):
            return None
        return np.array(shape, dtype=np.int64)
    if any(x is None for x in inputs):
        return None
    if op == "Cast":
        to = attribute(node, "to")
        return inputs[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[to])
    if op == "Slice":
        if len(inputs) == 1:
            starts, ends, axes = attribute(node, "starts"), attribute(node, "ends"), attribute(node, "axes")
        else:
            starts, ends = inputs[1].tolist(), inputs[2].tolist()
            axes = inputs[3].tolist() if len(inputs) > 3 else None
        data = inputs[0]
        axes = axes if axes is not None else list(range(len(starts)))
        index = [slice(None)] * data.ndim
        for axis, start, end in zip(axes, starts, ends):
            index[axis] = slice(start, end)
        return data[tuple(index)]
    if op == "Concat":
        return np.concatenate(inputs, axis=attribute(node, "axis"))
    if op == "Squeeze":
        axes = attribute(node, "axes")
        return np.squeeze(inputs[0], axis=tuple(axes) if axes else None)
    if op == "Unsqueeze":
        out = inputs[0]
        for axis in sorted(attribute(node, "axes")):
            out = np.expand_dims(out, axis)
        return out
    if op == "Gather":
        return np.take(inputs[0], inputs[1], axis=attribute(node, "axis", 0))
    if op in ("Add", "Sub", "Mul", "Div"):
        if inputs[0].size > 16 or inputs[1].size > 16:
            return None  # weights stay where they are; only shape arithmetic is folded
        a, b = inputs
        result = {"Add": a + b, "Sub": a - b, "Mul": a * b}.get(op)
        if op == "Div":
            result = a // b if np.issubdtype(a.dtype, np.integer) else a / b
        return result.astype(a.dtype)
    return None


def inferred_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for info in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        if not info.type.tensor_type.HasField("shape"):
            continue  # rank unknown
        dims = info.type.tensor_type.shape.dim
        shapes[info.name] = [d.dim_value if d.HasField("dim_value") else None for d in dims]
    for init in model.graph.initializer:
        shapes[init.name] = list(init.dims)
    return shapes


def fold_shape_arithmetic(model):
    graph = model.graph
    while True:
        constants_to_initializers(graph)
        shapes = inferred_shapes(model)
        values = constants_of(graph)
        folded = 0
        kept = []
        for node in graph.node:
            result = evaluate(node, [values.get(i) for i in node.input], shapes)
            if result is None:
                kept.append(node)
                continue
            result = np.asarray(result)
            graph.initializer.append(numpy_helper.from_array(result, node.output[0]))
            values[node.output[0]] = result
            folded += 1
        del graph.node[:]
        graph.node.extend(kept)
        if folded == 0:
            break
    remove_unused(graph)


def muls_to_diagonal_matmuls(model):
    graph = model.graph
    values = constants_of(graph)
    shapes = inferred_shapes(model)
    replacements = 0
    for node in graph.node:
        if node.op_type != "Mul":
            continue
        for position, name in enumerate(node.input):
            weight = values.get(name)
            other = node.input[1 - position]
            if weight is None or weight.ndim != 1 or weight.size < 2 or other in values:
                continue
            shape = shapes.get(other)
            if not shape or shape[-1] != weight.size:
                continue
            diagonal = numpy_helper.from_array(np.diag(weight).astype(weight.dtype), name + "_diagonal")
            graph.initializer.append(diagonal)
            node.op_type = "MatMul"
            del node.input[:]
            node.input.extend([other, diagonal.name])
            replacements += 1
            break
    remove_unused(graph)
    return replacements


def set_static_input(model, width):
    dims = model.graph.input[0].type.tensor_type.shape.dim
    for dim, value in zip(dims, [1, 3, 48, width]):
        dim.Clear()
        dim.dim_value = value
    for out in model.graph.output:
        for dim in out.type.tensor_type.shape.dim:
            dim.Clear()
    del model.graph.value_info[:]


def prepare_detection(source, target):
    model = onnx.load(source)
    clips_to_attributes(model.graph)
    constants_to_initializers(model.graph)
    remove_unused(model.graph)
    onnx.save(model, target)


def prepare_recognition(source, target, width):
    model = onnx.load(source)
    set_static_input(model, width)
    fold_shape_arithmetic(model)
    clips_to_attributes(model.graph)
    if muls_to_diagonal_matmuls(model) == 0:
        raise SystemExit("recognition graph: no layer-norm scale found to rewrite")
    constants_to_initializers(model.graph)
    remaining = sorted({n.op_type for n in model.graph.node if n.op_type in ("Shape", "Constant")})
    if remaining:
        raise SystemExit(f"recognition graph: ops left unfolded: {remaining}")
    del model.graph.value_info[:]
    onnx.save(model, target)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    assets, output = sys.argv[1], sys.argv[2]
    widths = [int(w) for w in sys.argv[3:]] or DEFAULT_WIDTHS
    os.makedirs(output, exist_ok=True)
    prepare_detection(os.path.join(assets, DETECTION), os.path.join(output, "det.onnx"))
    for width in widths:
        prepare_recognition(os.path.join(assets, RECOGNITION), os.path.join(output, f"rec_{width}.onnx"), width)
    shutil.copyfile(os.path.join(assets, KEYS), os.path.join(output, "keys.txt"))


if __name__ == "__main__":
    main()
