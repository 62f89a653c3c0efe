import types

import pytest

import veskor.vision.labelbank as lb


def test_is_compiled_data_only_module():
    assert lb.__file__.endswith(".so")
    public = {k: v for k, v in vars(lb).items() if not k.startswith("__")}
    assert set(public) == {"imagenet_dict", "imagenet", "imagenette", "pascal_voc"}
    assert not any(callable(v) or isinstance(v, types.ModuleType) for v in public.values())


def test_imagenet_dict_shape_and_order():
    d = lb.imagenet_dict
    assert list(d) == list(range(1000))
    assert 1000 not in d and "0" not in d
    assert all(isinstance(v, str) for v in d.values())


@pytest.mark.parametrize(
    "key, label",
    [
        (0, "tench, Tinca tinca"),
        (1, "goldfish, Carassius auratus"),
        (6, "stingray"),
        (50, "American alligator, Alligator mississipiensis"),
        (134, "crane"),
        (217, "English springer, English springer spaniel"),
        (241, "EntleBucher"),
        (296, "ice bear, polar bear, Ursus Maritimus, Thalarctos maritimus"),
        (319, "dragonfly, darning needle, devil's darning needle, sewing needle, snake feeder, "
              "snake doctor, mosquito hawk, skeeter hawk"),
        (412, "ashcan, trash can, garbage can, wastebin, ash bin, ash-bin, ashbin, dustbin, "
              "trash barrel, trash bin"),
        (517, "crane"),
        (605, "iPod"),
        (607, "jack-o'-lantern"),
        (638, "maillot"),
        (639, "maillot, tank suit"),
        (757, "recreational vehicle, RV, R.V."),
        (851, "television, television system"),
        (999, "toilet tissue, toilet paper, bathroom tissue"),
    ],
)
def test_imagenet_dict_telling_rows(key, label):
    assert lb.imagenet_dict[key] == label


def test_imagenet_dict_statistics():
    labels = list(lb.imagenet_dict.values())
    synonyms = [len(v.split(", ")) for v in labels]
    counts = {n: synonyms.count(n) for n in set(synonyms)}
    assert counts == {1: 508, 2: 279, 3: 122, 4: 53, 5: 23, 6: 8, 7: 5, 8: 1, 10: 1}
    assert max(len(v) for v in labels) == 121 == len(labels[319])
    assert all(v == v.strip() and "  " not in v and v.count(",") == v.count(", ")
               for v in labels)
    assert all(v.isascii() and not any(ch.isdigit() for ch in v) for v in labels)
    assert sum("-" in v for v in labels) == 48
    assert sum("'" in v for v in labels) == 11
    assert [i for i, v in enumerate(labels) if "." in v] == [757]
    assert sum(any(ch.isupper() for ch in v) for v in labels) == 229
    assert len(labels) - len(set(labels)) == 1


@pytest.mark.parametrize(
    "index, entry",
    [(0, "tench"), (2, "great white shark"), (6, "stingray"), (134, "crane"), (155, "Shih-Tzu"),
     (180, "American Staffordshire terrier"), (345, "ox"), (517, "crane"), (605, "iPod"),
     (607, "jack-o'-lantern"), (638, "maillot"), (639, "maillot"),
     (757, "recreational vehicle"), (999, "toilet tissue")],
)
def test_imagenet_first_synonyms(index, entry):
    assert lb.imagenet[index] == entry


def test_imagenet_list():
    assert len(lb.imagenet) == 1000 and len(set(lb.imagenet)) == 998
    assert all(e == e.strip() for e in lb.imagenet)
    assert max(lb.imagenet, key=len) == "American Staffordshire terrier"


def test_imagenette_and_pascal_voc():
    assert lb.imagenette == [lb.imagenet[i] for i in (0, 217, 482, 491, 497, 566, 569, 571, 574, 701)]
    assert lb.imagenette[1] == "English springer"
    assert len(lb.pascal_voc) == 21 and lb.pascal_voc[0] == "background"
    assert lb.pascal_voc[11] == "diningtable" and lb.pascal_voc[16] == "pottedplant"
    assert lb.pascal_voc[20] == "tvmonitor"
