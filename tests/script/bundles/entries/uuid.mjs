// Name-based and given-random identifiers, parsed and checked.
import {parse, stringify, v1, v3, v4, v5, v6, v7, validate, version} from "uuid";

export function results() {
    const random = Array.from({length: 16}, (_, i) => (i * 37 + 11) & 255);
    const named = v5("kelvanore.test", v5.URL);
    return {
        v3: v3("hello", v3.DNS),
        v5: named,
        v4: v4({random}),
        v1: v1({msecs: 1700000000000, nsecs: 1234, clockseq: 0x1234, node: [1, 2, 3, 4, 5, 6], random}),
        v6: v6({msecs: 1700000000000, nsecs: 1234, clockseq: 0x1234, node: [1, 2, 3, 4, 5, 6], random}),
        v7: v7({msecs: 1700000000000, random}),
        round: stringify(parse(named)) === named,
        version: version(named),
        valid: [validate(named), validate("not-a-uuid")],
    };
}
