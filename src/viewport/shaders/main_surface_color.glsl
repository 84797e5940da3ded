uniform vec4 K_diffuse;
uniform vec4 K_ground;
vec4 material(float id){return vec4(0.0);}
vec3 color(float id,vec3 p){
  if(!is_map(id)) return K_ground.xyz;
  if(appearance_mode==2&&appearance_color_blend==0){
    float t=source_height((p.z-appearance_height.x)/max(appearance_height.y,1e-12));
    return mix(K_diffuse.xyz,appearance_linear(elevation_color(t)),appearance_opacity);
  }
  return K_diffuse.xyz;
}
// Grid lines on the ground plane: (line colour, coverage).
vec4 grid_line(vec2 id,vec3 v,vec3 n){
  if(!is_ground(id.y)) return vec4(0.0);
  float spacing=parm_grid.y;
  vec2 q=abs(v.xy-floor(v.xy/spacing+0.5)*spacing);
  return vec4(K_grid,min2(q)<parm_grid.x?1.0:0.0);
}
