// Surface pass switch and the inverse of the height curve used for colouring.
uniform int surface_pass;
uniform float height_curve;
float source_height(float t){
  if(height_curve==1.0) return t;
  float k=height_curve;
  float q=clamp((t-1e-6)/(1.0-1e-6),0.0,1.0);
  return (k*q/((1.0-q)+k*q))*(1.0-1e-6)+1e-6;
}
// Output pixel and screen coordinate; a tile of a larger output uses the full output's coordinates
// so that tiles join without seams.
uniform vec2 output_full_size;
uniform vec2 output_tile_origin;
uniform int output_tiled;
uniform vec2 pixel_jitter;
vec2 output_pixel(){
  vec2 p=gl_FragCoord.xy;
  if(output_tiled!=0) p+=output_tile_origin;
  return p;
}
vec2 output_st(vec2 s){
  if(output_tiled==0) return s;
  return (2.0*output_pixel()-output_full_size)/min(output_full_size.x,output_full_size.y)+pixel_jitter;
}
