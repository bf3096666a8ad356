// JSON-schema validation: the validator writes each schema's checks as code and compiles it.
import Ajv from "ajv";

export function results() {
    const ajv = new Ajv({allErrors: true});
    const validate = ajv.compile({
        type: "object",
        properties: {
            id: {type: "integer", minimum: 1},
            name: {type: "string", minLength: 2, pattern: "^[a-z]+$"},
            tags: {type: "array", items: {type: "string"}, uniqueItems: true, maxItems: 3},
            owner: {type: "object", properties: {email: {type: "string"}}, required: ["email"]},
        },
        required: ["id", "name"],
        additionalProperties: false,
    });
    const samples = [
        {id: 1, name: "abc", tags: ["x", "y"], owner: {email: "a@b"}},
        {id: 0, name: "A", tags: ["x", "x", "y", "z"], extra: true},
        {name: 5, owner: {}},
    ];
    return samples.map(s => ({valid: validate(s), errors: (validate.errors || []).map(e => `${e.instancePath} ${e.keyword} ${e.message}`)}));
}
