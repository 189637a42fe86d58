-- The name cache as an administrator would write it in SQL over the
-- directory's tables: one line per live person document, its note ID
-- right-aligned in 12 characters and its full name, joined from FirstName,
-- MiddleInitial and LastName, each part and the whole trimmed (spaces on the
-- left; spaces, tabs, CRs and LFs on the right), runs of spaces squeezed.
WITH parts AS (
    SELECT i.note_id,
           max(CASE WHEN i.name = 'Form' COLLATE NOCASE THEN i.value END) AS form,
           max(CASE WHEN i.name = 'FirstName' COLLATE NOCASE THEN i.value END) AS first,
           max(CASE WHEN i.name = 'MiddleInitial' COLLATE NOCASE THEN i.value END) AS middle,
           max(CASE WHEN i.name = 'LastName' COLLATE NOCASE THEN i.value END) AS last
    FROM items AS i JOIN notes AS n ON n.note_id = i.note_id
    WHERE n.deleted = 0 AND n.class = 1 AND i.summary <> 0
    GROUP BY i.note_id
), joined AS (
    SELECT note_id,
           rtrim(ltrim(
               rtrim(ltrim(first, ' '), ' ' || char(9, 10, 13)) || ' ' ||
               rtrim(ltrim(coalesce(middle, ''), ' '), ' ' || char(9, 10, 13)) || ' ' ||
               rtrim(ltrim(last, ' '), ' ' || char(9, 10, 13)), ' '), ' ' || char(9, 10, 13)) AS name
    FROM parts
    WHERE form = 'Person' COLLATE BINARY AND first IS NOT NULL AND last IS NOT NULL
)
SELECT printf('%12d %s', note_id,
              replace(replace(replace(replace(replace(name, '  ', ' '), '  ', ' '), '  ', ' '),
                              '  ', ' '), '  ', ' '))
FROM joined ORDER BY note_id;
