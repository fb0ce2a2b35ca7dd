// Line art for colouring, made from the shared picture library by
// server_assets/media/make-media.sh (part: coloring). Do not edit by hand.
window.ColoringPictures = [
 {
  "name": "cat",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M52 92 L46 34 L88 66 Z\" fill=\"#fff\"/><path d=\"M148 92 L154 34 L112 66 Z\" fill=\"#fff\"/><ellipse cx=\"100\" cy=\"110\" rx=\"62\" ry=\"54\" fill=\"#fff\"/><path d=\"M86 64 L92 80 M100 60 L100 78 M114 64 L108 80\" fill=\"none\" stroke=\"#2d3047\" stroke-width=\"4\"/><circle cx=\"78\" cy=\"106\" r=\"8\" fill=\"#2d3047\"/><circle cx=\"122\" cy=\"106\" r=\"8\" fill=\"#2d3047\"/><path d=\"M94 122 L106 122 L100 129 Z\" fill=\"#fff\"/><path d=\"M100 129 Q92 140 84 134 M100 129 Q108 140 116 134\" fill=\"none\"/><path d=\"M56 124 L22 118 M56 132 L24 138 M144 124 L178 118 M144 132 L176 138\" fill=\"none\" stroke-width=\"3.5\"/></g></svg>"
 },
 {
  "name": "fish",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M40 100 Q80 44 140 100 Q80 156 40 100 Z\" fill=\"#fff\"/><path d=\"M136 100 L180 66 L172 100 L180 134 Z\" fill=\"#fff\"/><path d=\"M84 62 Q96 40 116 62\" fill=\"#fff\"/><path d=\"M96 72 Q110 100 96 128 M114 80 Q124 100 114 120\" fill=\"none\" stroke=\"#2d3047\" stroke-width=\"4\"/><circle cx=\"66\" cy=\"94\" r=\"8\" fill=\"#fff\"/><path d=\"M44 110 Q52 114 58 110\" fill=\"none\" stroke-width=\"3.5\"/><circle cx=\"30\" cy=\"60\" r=\"6\" fill=\"#fff\" stroke-width=\"3\"/><circle cx=\"20\" cy=\"40\" r=\"4\" fill=\"#fff\" stroke-width=\"3\"/></g></svg>"
 },
 {
  "name": "butterfly",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M100 96 Q60 30 30 50 Q14 84 96 104 Z\" fill=\"#fff\"/><path d=\"M100 96 Q140 30 170 50 Q186 84 104 104 Z\" fill=\"#fff\"/><path d=\"M96 108 Q40 110 44 150 Q70 170 98 116 Z\" fill=\"#fff\"/><path d=\"M104 108 Q160 110 156 150 Q130 170 102 116 Z\" fill=\"#fff\"/><circle cx=\"58\" cy=\"64\" r=\"10\" fill=\"#fff\" stroke-width=\"3\"/><circle cx=\"142\" cy=\"64\" r=\"10\" fill=\"#fff\" stroke-width=\"3\"/><ellipse cx=\"100\" cy=\"110\" rx=\"9\" ry=\"40\" fill=\"#fff\"/><path d=\"M96 74 Q84 48 74 44 M104 74 Q116 48 126 44\" fill=\"none\"/></g></svg>"
 },
 {
  "name": "house",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M30 96 L100 30 L170 96 Z\" fill=\"#fff\"/><rect x=\"44\" y=\"92\" width=\"112\" height=\"90\" fill=\"#fff\"/><rect x=\"86\" y=\"126\" width=\"30\" height=\"56\" rx=\"4\" fill=\"#fff\"/><rect x=\"56\" y=\"108\" width=\"22\" height=\"22\" fill=\"#fff\"/><rect x=\"124\" y=\"108\" width=\"22\" height=\"22\" fill=\"#fff\"/><rect x=\"128\" y=\"40\" width=\"18\" height=\"34\" fill=\"#fff\"/></g></svg>"
 },
 {
  "name": "flower",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M100 120 L100 190\" fill=\"none\" stroke=\"#2d3047\" stroke-width=\"8\"/><path d=\"M100 170 Q70 140 56 160 Q76 178 100 170 Z M100 156 Q132 130 146 150 Q124 168 100 156 Z\" fill=\"#fff\"/><g fill=\"#fff\"><circle cx=\"100\" cy=\"44\" r=\"26\"/><circle cx=\"144\" cy=\"74\" r=\"26\"/><circle cx=\"128\" cy=\"122\" r=\"26\"/><circle cx=\"72\" cy=\"122\" r=\"26\"/><circle cx=\"56\" cy=\"74\" r=\"26\"/></g><circle cx=\"100\" cy=\"86\" r=\"26\" fill=\"#fff\"/></g></svg>"
 },
 {
  "name": "car",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M14 132 L14 104 Q14 92 28 90 L56 88 L80 56 Q86 50 96 50 L132 50 Q142 50 148 58 L168 88 Q186 92 186 108 L186 132 Z\" fill=\"#fff\"/><path d=\"M68 88 L88 62 L110 62 L110 88 Z M122 88 L122 62 L138 62 L156 88 Z\" fill=\"#fff\"/><circle cx=\"54\" cy=\"136\" r=\"20\" fill=\"#2d3047\"/><circle cx=\"148\" cy=\"136\" r=\"20\" fill=\"#2d3047\"/><circle cx=\"178\" cy=\"106\" r=\"5\" fill=\"#fff\" stroke-width=\"3\"/></g></svg>"
 },
 {
  "name": "turtle",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><path d=\"M36 132 Q36 64 100 60 Q164 64 164 132 Z\" fill=\"#fff\"/><path d=\"M70 74 L84 104 L116 104 L130 74 M84 104 L70 132 M116 104 L130 132 M52 106 L84 104 M148 106 L116 104\" fill=\"none\" stroke=\"#2d3047\" stroke-width=\"4\"/><ellipse cx=\"178\" cy=\"116\" rx=\"16\" ry=\"14\" fill=\"#fff\"/><rect x=\"50\" y=\"128\" width=\"22\" height=\"24\" rx=\"8\" fill=\"#fff\"/><rect x=\"128\" y=\"128\" width=\"22\" height=\"24\" rx=\"8\" fill=\"#fff\"/><path d=\"M28 132 L172 132\" fill=\"none\"/></g></svg>"
 },
 {
  "name": "elephant",
  "svg": "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 200\"><g stroke=\"#2d3047\" stroke-width=\"5\" stroke-linejoin=\"round\" stroke-linecap=\"round\"><ellipse cx=\"112\" cy=\"120\" rx=\"62\" ry=\"46\" fill=\"#fff\"/><rect x=\"70\" y=\"140\" width=\"22\" height=\"36\" rx=\"8\" fill=\"#fff\"/><rect x=\"134\" y=\"140\" width=\"22\" height=\"36\" rx=\"8\" fill=\"#fff\"/><circle cx=\"66\" cy=\"88\" r=\"40\" fill=\"#fff\"/><path d=\"M76 66 Q118 50 118 100 Q108 130 80 110 Z\" fill=\"#fff\"/><path d=\"M36 96 Q22 130 30 156 Q34 168 44 160 Q38 140 50 112 Z\" fill=\"#fff\"/><circle cx=\"54\" cy=\"80\" r=\"6\" fill=\"#2d3047\"/><path d=\"M174 112 Q186 122 182 134\" fill=\"none\"/></g></svg>"
 }
];
